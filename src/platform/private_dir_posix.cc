/*
 * Makes or accepts an owner-only folder. Missing parents come from create_directories and the
 * folder from mkdir with mode 0700. The folder is then opened without following links, and its
 * owner and mode are checked on that descriptor, which narrows the mode to 0700 when needed.
 */
#include "platform/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace fs = std::filesystem;

namespace {
PrivateDirResult Fail(const fs::path& dir, const std::string& why) { return {false, dir.string() + ": " + why}; }
}  // namespace

PrivateDirResult EnsurePrivateDir(const fs::path& dir) {
  if (dir.empty()) return Fail(dir, "empty path");
  std::error_code ec;
  // Errors here are ignored: a missing parent then makes mkdir below fail with ENOENT, and that
  // error is the one reported.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  // EEXIST is let through whatever the entry is (folder, file or link), because the open and fstat
  // below decide whether it is accepted.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(dir, std::strerror(errno));
  // Checked and narrowed on the opened folder itself, so a link swapped in is never followed.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(dir, errno == ELOOP || errno == ENOTDIR ? "not a folder" : std::strerror(errno));
  struct stat st {};
  PrivateDirResult r{true, {}};
  if (::fstat(fd, &st) != 0) {
    r = Fail(dir, std::strerror(errno));
  } else if (st.st_uid != ::geteuid()) {
    r = Fail(dir, "belongs to user " + std::to_string(st.st_uid));
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    r = Fail(dir, std::strerror(errno));
  }
  ::close(fd);
  return r;
}

}  // namespace platform
