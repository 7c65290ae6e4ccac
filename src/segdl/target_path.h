// Checks a download's target path and makes it absolute. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace segdl {

// The file name (after the last '/') must be non-empty, not "." or "..", and free of
// '"', '*', ':', '<', '>', '?', '\\' and '|'. Returns the absolute, lexically normalised
// path, or nullopt when the path is unfit.
std::optional<std::string> NormalizeTargetPath(const std::string& path);

}  // namespace segdl
