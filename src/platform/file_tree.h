// Looking at many files below one folder quickly and without following links: the checks of
// an installed product against the record of what was installed use these. Each call names
// its file relative to a folder opened once, so the kernel walks only the rest of the path.
// Every function is safe from any thread; nothing throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/owned_files.h"

namespace platform {

// What an entry is, seen without following a link at it (lstat).
struct EntryStat {
  enum class Kind { kMissing, kRegular, kDirectory, kLink, kOther };
  Kind kind = Kind::kMissing;
  int64_t size = -1;
  uint32_t mode = 0;  // permission bits
  int error = 0;      // errno when the look failed for another reason than absence
};
// `relative` (one or more path elements) below the folder open on `dir_fd`; a link as its last
// element is reported as a link, not followed. One system call.
EntryStat StatAt(int dir_fd, const std::string& relative);
// Opens the folder `dir` for StatAt and OpenRegularAt (a link at its last element is refused).
UniqueFd OpenDirectory(const std::filesystem::path& dir, FileStatus* status = nullptr);
// Opens the regular file `relative` below the folder open on `dir_fd` for reading; a link as
// its last element, a folder or a device is refused.
UniqueFd OpenRegularAt(int dir_fd, const std::string& relative, FileStatus* status = nullptr);
// Hands bytes [offset, offset + length) of the file behind `fd` to `block` in order, each
// piece read into `buffer` (up to its size; 1 MiB when it is empty). False on a read error, a
// file that ends early, or when `block` returns false. The descriptor's offset is not moved.
bool ReadRange(int fd, uint64_t offset, uint64_t length, std::vector<char>& buffer,
               const std::function<bool(std::string_view)>& block);

}  // namespace platform
