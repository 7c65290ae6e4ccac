/*
 * Finds the free space for a file by starting at its parent folder and walking up to the nearest
 * folder that exists, then asking the filesystem about that volume.
 */
#include "base/disk_space.h"

#include <algorithm>

namespace base {

std::optional<int64_t> AvailableBytesFor(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(path, ec).parent_path();
  if (ec) return std::nullopt;
  // Stops at the root, whose parent_path is itself.
  while (!fs::exists(p, ec)) {
    if (p == p.parent_path()) return std::nullopt;
    p = p.parent_path();
  }
  fs::space_info info = fs::space(p, ec);
  if (ec || info.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  // A huge free space is clamped to INT64_MAX.
  return static_cast<int64_t>(std::min<std::uintmax_t>(info.available, INT64_MAX));
}

}  // namespace base
