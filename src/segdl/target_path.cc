/*
 * Checks a target path's last component and returns the path made absolute and lexically normal,
 * or nullopt.
 */
#include "segdl/target_path.h"

#include <filesystem>
#include <string_view>

namespace segdl {

std::optional<std::string> NormalizeTargetPath(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find_first_of("\"*/:<>?\\|") != std::string_view::npos) return std::nullopt;
  // A NUL byte anywhere in the path, not only in the name, rejects it.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  return abs.lexically_normal().string();
}

}  // namespace segdl
