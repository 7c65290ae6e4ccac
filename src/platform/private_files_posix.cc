/*
 * Implements owner-only folders and files on POSIX. Folders come from mkdir or mkdtemp and are
 * checked through a descriptor opened without following links. Files are created with O_EXCL and
 * O_NOFOLLOW and then set to exactly 0600 with fchmod. CopyToPrivateFile builds on
 * CreatePrivateFile and WriteAll, and unlinks its target whenever a step fails. Nothing is shared
 * between calls.
 */
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

namespace platform {
namespace fs = std::filesystem;

namespace {

FileStatus Error(int error, const std::string& what) { return FileStatus::FromErrno(error, what); }

// Loops because write may take only part of the buffer, and EINTR is retried. A zero or failed
// write returns false; a zero-byte write sets no errno, which is why the caller falls back to EIO.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FileStatus RemoveTree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);  // removes links themselves, never what they point at
  if (ec) return Error(ec.value(), "cannot remove " + dir.string());
  return {};
}

FileStatus MakeFreshPrivateDir(const fs::path& dir) {
  struct stat st{};
  // lstat judges a link at `dir` itself, never its target, so a link fails S_ISDIR and is refused
  // with EEXIST.
  if (::lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      return {FileStatus::Code::kRefused, dir.string() + " exists and is not a folder of this user", EEXIST};
    FileStatus removed;
    // At most ten tries, with a 50 ms pause after each failure, so about half a second passes
    // before the last error is returned.
    for (int attempt = 0; attempt < 10; ++attempt) {
      removed = RemoveTree(dir);
      if (removed.ok()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!removed.ok()) return removed;
  } else if (errno != ENOENT) {
    return Error(errno, "cannot inspect " + dir.string());
  }
  // If something appeared at the path after the removal, mkdir fails with EEXIST and that error is
  // returned instead of reusing the entry.
  if (::mkdir(dir.c_str(), 0700) != 0) return Error(errno, "cannot create " + dir.string());
  // O_NOFOLLOW makes the open fail if a link replaced the new folder, so the checks below always
  // concern the folder itself.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error(errno, "cannot open " + dir.string());
  FileStatus out;
  if (::fstat(fd, &st) != 0) out = Error(errno, "cannot inspect " + dir.string());
  else if (st.st_uid != ::geteuid()) out = {FileStatus::Code::kRefused, dir.string() + " belongs to another user", EPERM};
  else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) out = Error(errno, "cannot restrict " + dir.string());
  ::close(fd);
  return out;
}

FileStatus MakeUniquePrivateDir(const fs::path& prefix, fs::path* made) {
  std::string name = prefix.string() + "XXXXXX";
  // mkdtemp fills in the trailing XXXXXX in place and creates the folder with mode 0700; `made`
  // may be null.
  if (::mkdtemp(name.data()) == nullptr) return Error(errno, "cannot create " + name);
  if (made) *made = name;
  return {};
}

int CreatePrivateFile(const fs::path& path, FileStatus* status) {
  // O_EXCL with O_CREAT fails with EEXIST on any existing entry, a dangling link included, so
  // nothing already there is ever opened.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (status) *status = Error(errno, "cannot create " + path.string());
    return -1;
  }
  // The umask can only take bits away; make the mode exact anyway.
  if (::fchmod(fd, 0600) != 0) {
    if (status) *status = Error(errno, "cannot restrict " + path.string());
    ::close(fd);
    ::unlink(path.c_str());
    return -1;
  }
  if (status) *status = {};
  return fd;
}

FileStatus CopyToPrivateFile(const fs::path& from, const fs::path& to) {
  // O_NONBLOCK keeps the open from hanging on a FIFO; fstat then refuses anything that is not a
  // regular file.
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return Error(errno, "cannot open " + from.string());
  struct stat st{};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return {FileStatus::Code::kRefused, from.string() + " is not a regular file", EINVAL};
  }
  FileStatus status;
  int out = CreatePrivateFile(to, &status);
  if (out < 0) {
    ::close(in);
    return status;
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = Error(errno, "cannot read " + from.string());
      break;
    }
    if (n == 0) break;
    if (!WriteAll(out, buf, static_cast<size_t>(n))) {
      // A zero-byte write leaves errno as it was, so EIO stands in when errno is 0.
      status = Error(errno ? errno : EIO, "cannot write " + to.string());
      break;
    }
  }
  ::close(in);
  // close can report a delayed write error; it replaces the status only when nothing failed
  // earlier.
  if (::close(out) != 0 && status.ok()) status = Error(errno, "cannot write " + to.string());
  // Any failure, including a read error halfway through, unlinks the partial copy.
  if (!status.ok()) ::unlink(to.c_str());
  return status;
}

}  // namespace platform
