// Free space of the volume a file will be written to, so that a download whose announced
// size cannot fit fails before anything is allocated. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace base {

// Bytes an unprivileged writer may still use on the volume that holds, or will hold, the file
// `path` (its folders need not exist yet); nullopt when that cannot be told.
std::optional<int64_t> AvailableBytesFor(const std::filesystem::path& path);

}  // namespace base
