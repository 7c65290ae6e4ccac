// Finds the desktop's helper programs (xdg-open, xclip, wl-copy, journalctl). An elevated
// process outside a sandbox root takes them only from the system's folders (/usr/bin, /bin)
// as root-owned files that nobody else may change; otherwise the folders of PATH are
// searched in order.
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

std::optional<std::filesystem::path> FindProgram(const std::string& name);

}  // namespace platform
