/*
 * Filesystem helpers that work relative to an open directory descriptor and never follow a final
 * link. StatAt reports an entry's kind, size and permission bits. OpenDirectory and OpenRegularAt
 * open a directory or a regular file, and report a link as a refusal. ReadRange streams a byte
 * range of an open file to a callback in buffer-sized blocks. A caller opens a directory first and
 * passes its descriptor to the *At functions, so each name is resolved from that directory.
 */
#include "platform/file_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {
namespace fs = std::filesystem;

namespace {
// Writes the status only when the caller asked for one; a null out is allowed.
void Set(FileStatus* out, FileStatus s) {
  if (out) *out = std::move(s);
}
FileStatus Refused(const std::string& what, const char* why) { return FileStatus::Refused(what + ": " + why); }
}  // namespace

EntryStat StatAt(int dir_fd, const std::string& relative) {
  EntryStat out;
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a link report as kLink rather than as its target. A missing entry
  // (ENOENT, or ENOTDIR when a path component is not a directory) returns the default EntryStat
  // with error 0; only other failures set error.
  if (::fstatat(dir_fd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) out.error = errno;
    return out;
  }
  out.kind = S_ISREG(st.st_mode)   ? EntryStat::Kind::kRegular
             : S_ISDIR(st.st_mode) ? EntryStat::Kind::kDirectory
             : S_ISLNK(st.st_mode) ? EntryStat::Kind::kLink
                                   : EntryStat::Kind::kOther;
  out.size = static_cast<int64_t>(st.st_size);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits; e.g. a
  // regular file of mode 0100644 gives 0644.
  out.mode = static_cast<uint32_t>(st.st_mode & 07777);
  return out;
}

UniqueFd OpenDirectory(const fs::path& dir, FileStatus* status) {
  // O_NOFOLLOW makes open fail with ELOOP when the last component is a link, which is reported as
  // a refusal instead of an open error.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    Set(status, err == ELOOP ? Refused(dir.string(), "is a link") : FileStatus::FromErrno(err, "open " + dir.string()));
    return {};
  }
  Set(status, {});
  return fd;
}

UniqueFd OpenRegularAt(int dir_fd, const std::string& relative, FileStatus* status) {
  // O_NONBLOCK keeps the open from blocking on a FIFO or device before the fstat below can refuse
  // it as not regular.
  UniqueFd fd(::openat(dir_fd, relative.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    Set(status, err == ELOOP ? Refused(relative, "is a link") : FileStatus::FromErrno(err, "open " + relative));
    return {};
  }
  struct stat st {};
  // fstat checks the object actually opened rather than looking the name up again; once it is
  // regular, all status flags are cleared, O_NONBLOCK among them, so later reads block normally.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Set(status, Refused(relative, "not a regular file"));
    return {};
  }
  ::fcntl(fd.get(), F_SETFL, 0);
  Set(status, {});
  return fd;
}

bool ReadRange(int fd, uint64_t offset, uint64_t length, std::vector<char>& buffer,
               const std::function<bool(std::string_view)>& block) {
  // A reused buffer keeps its size; an empty one gets 1 MiB, which caps each pread.
  if (buffer.empty()) buffer.resize(1 << 20);
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
    // pread reads at an explicit offset, so the descriptor's own position is neither used nor
    // moved.
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means end of file before length was reached, and it fails like a read error; a
    // false from block also stops the read. Example: offset 0 and length 3 MiB with a 1 MiB buffer
    // call block three times when each pread fills the buffer.
    if (n <= 0) return false;
    if (!block(std::string_view(buffer.data(), static_cast<size_t>(n)))) return false;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace platform
