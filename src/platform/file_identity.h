// What tells one version of a file from every later one, to show that a file is still the one
// that was looked at (read, hashed) earlier. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// The device and inode, the size, and the modification and status-change times. Every write,
// truncation, rename, link or mode change moves the status-change time, which no caller can
// set back, so an unchanged identity means unchanged bytes (short of root setting the clock).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = -1;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file open on `fd`; nullopt on failure.
std::optional<FileIdentity> IdentityOf(int fd);

}  // namespace platform
