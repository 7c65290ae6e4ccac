/*
 * Each check of owner, type, link count or mode is made with fstat on the descriptor that was
 * opened, so a path swapped after the open cannot change what was checked. UniqueFd carries every
 * descriptor out of a helper and closes it on each early return. Failures become a FileStatus in
 * one of two ways. Fail gives a fixed reason, usually kRefused. FromErrno gives kNotFound for
 * ENOENT and kIoError otherwise. Set writes the status only when the caller passed a pointer.
 * WalkPrivateDir serves both EnsurePrivateDir and OpenPrivateDir; the only difference is whether
 * missing folders are made.
 */
#include "platform/owned_files.h"

#include "platform/file.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {
namespace fs = std::filesystem;

// Only ENOENT maps to kNotFound, so callers can tell a missing file from other errors; err is
// passed along as well.
FileStatus FileStatus::FromErrno(int err, const std::string& what) {
  return {err == ENOENT ? Code::kNotFound : Code::kIoError, what + ": " + std::strerror(err), err};
}

namespace {

FileStatus Fail(FileStatus::Code code, const fs::path& path, std::string_view why) {
  return {code, path.string() + ": " + std::string(why)};
}

FileStatus FromErrno(const fs::path& path, int err) { return FileStatus::FromErrno(err, path.string()); }

// Every helper takes an optional status out-parameter; a null pointer simply drops the status.
void Set(FileStatus* out, FileStatus s) {
  if (out) *out = std::move(s);
}

// A folder that only its owner (this user) can change.
FileStatus CheckOwnFolder(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FromErrno(path, errno);
  if (!S_ISDIR(st.st_mode)) return Fail(FileStatus::Code::kRefused, path, "not a folder");
  // Only the effective user counts here, so a root-owned folder is refused below the base, unlike
  // the base itself.
  if (st.st_uid != ::geteuid())
    return Fail(FileStatus::Code::kRefused, path, "belongs to user " + std::to_string(st.st_uid) + ", not to us");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return Fail(FileStatus::Code::kRefused, path, "writable by group or others");
  return {};
}

}  // namespace

// A self-move is skipped. Otherwise Release empties o before Reset closes this object's old
// descriptor, so nothing is closed twice.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) Reset(o.Release());
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// Release runs before close, so the object is already empty if close fails; a second Close or the
// destructor will not close again.
bool UniqueFd::Close() {
  if (fd_ < 0) return true;
  const int fd = Release();
  return ::close(fd) == 0;
}

// Any held descriptor is closed before fd is taken. With no argument the object is left empty,
// which is what the destructor relies on.
void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// Walks from `base` down to `dir`, checking every folder below `base` (made with `mode` when
// missing and `create`); the last one's descriptor goes to *out.
FileStatus WalkPrivateDir(const fs::path& base, const fs::path& dir, bool create, mode_t mode, UniqueFd* out) {
  // Both paths are normalized lexically, with no links resolved. For example, base /run/a and dir
  // /run/a/b/../c give relative c. An empty or ..-leading result means dir is base itself or lies
  // outside it.
  const fs::path relative = dir.lexically_normal().lexically_relative(base.lexically_normal());
  if (relative.empty() || *relative.begin() == "..")
    return Fail(FileStatus::Code::kRefused, dir, "not inside " + base.string());

  std::error_code ec;
  // Errors from create_directories are ignored; the open below reports any folder that is still
  // missing.
  if (create) fs::create_directories(base, ec);
  // The base is opened following links, unlike the folders below it, and is judged only by its
  // owner and mode.
  UniqueFd current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return FromErrno(base, errno);
  struct stat st {};
  if (::fstat(current.get(), &st) != 0) return FromErrno(base, errno);
  // The base may belong to root, as /tmp does, or to us. A base writable by group or others passes
  // only with the sticky bit, so other users cannot rename or remove our entries in it.
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return Fail(FileStatus::Code::kRefused, base, "belongs to user " + std::to_string(st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
    return Fail(FileStatus::Code::kRefused, base, "writable by others without the sticky bit");

  fs::path walked = base;
  // Each part is opened relative to the descriptor of the folder above it, so a component replaced
  // by a link after its check is never traversed by path.
  for (const fs::path& part : relative) {
    if (part == "." || part.empty()) continue;
    walked /= part;
    // EEXIST is accepted because an existing entry gets the same checks as a fresh folder; a
    // non-folder in its place makes the open fail.
    if (create && ::mkdirat(current.get(), part.c_str(), mode) != 0 && errno != EEXIST) return FromErrno(walked, errno);
    UniqueFd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      int err = errno;
      // O_NOFOLLOW on a link gives ELOOP, and O_DIRECTORY on a file gives ENOTDIR; both are
      // reported as kRefused rather than as an I/O error.
      if (err == ELOOP || err == ENOTDIR) return Fail(FileStatus::Code::kRefused, walked, "not a folder (a link?)");
      return FromErrno(walked, err);
    }
    if (FileStatus s = CheckOwnFolder(next.get(), walked); !s.ok()) return s;
    // Moving next into current closes the parent's descriptor, so at most two folder descriptors
    // are open at once.
    current = std::move(next);
  }
  // With a null out, as EnsurePrivateDir passes, the final descriptor is closed when current
  // leaves scope.
  if (out) *out = std::move(current);
  return {};
}

}  // namespace

FileStatus EnsurePrivateDir(const fs::path& base, const fs::path& dir, mode_t mode) {
  return WalkPrivateDir(base, dir, true, mode, nullptr);
}

UniqueFd OpenPrivateDir(const fs::path& base, const fs::path& dir, FileStatus* status) {
  UniqueFd fd;
  // The mode is unused when nothing is created. On any refusal fd stays invalid and the reason
  // goes to status.
  Set(status, WalkPrivateDir(base, dir, false, 0, &fd));
  return fd;
}

UniqueFd OpenOwnFileAt(int dir_fd, const std::string& name, FileStatus* status) {
  // O_NONBLOCK keeps the open from waiting on a FIFO placed under the name; such an entry is then
  // refused by the S_ISREG check.
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    Set(status, err == ELOOP ? Fail(FileStatus::Code::kRefused, name, "is a link") : FromErrno(name, err));
    return {};
  }
  struct stat st {};
  const char* why = nullptr;
  // The checks run in order and only the first failing reason is reported; a failed fstat is
  // reported as not a regular file.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) why = "not a regular file";
  else if (st.st_uid != ::geteuid()) why = "belongs to another user";
  else if (st.st_nlink != 1) why = "has other hard links";
  else if (st.st_mode & (S_IWGRP | S_IWOTH)) why = "writable by group or others";
  if (why) {
    Set(status, Fail(FileStatus::Code::kRefused, name, why));
    return {};
  }
  ::fcntl(fd.get(), F_SETFL, 0);
  // The status flags were cleared just above, dropping O_NONBLOCK, so later reads block as usual.
  Set(status, {});
  return fd;
}

// mkdtemp replaces the six trailing X characters of tmpl in place and makes the folder with mode
// 0700; the filled-in name is returned.
std::optional<fs::path> MakePrivateTempDir(const fs::path& parent, std::string_view prefix) {
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
  return fs::path(tmpl);
}

// Unlike OpenOwnFileAt, this checks neither owner nor mode, only the type and, when asked, the
// link count.
UniqueFd OpenRegularNoFollow(const fs::path& path, FileStatus* status, bool single_link) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    Set(status, err == ELOOP ? Fail(FileStatus::Code::kRefused, path, "is a link") : FromErrno(path, err));
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Set(status, Fail(FileStatus::Code::kRefused, path, "not a regular file"));
    return {};
  }
  if (single_link && st.st_nlink != 1) {
    Set(status, Fail(FileStatus::Code::kRefused, path, "has other hard links"));
    return {};
  }
  ::fcntl(fd.get(), F_SETFL, 0);
  Set(status, {});
  return fd;
}

UniqueFd CreateExclusive(const fs::path& path, mode_t mode, FileStatus* status) {
  // O_CREAT with O_EXCL fails with EEXIST on any existing entry, including a dangling link, so
  // only a freshly made file comes back. The mode is narrowed by the umask.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  Set(status, fd.valid() ? FileStatus{} : FromErrno(path, errno));
  return fd;
}

UniqueFd OpenForAppend(const fs::path& path, mode_t mode, bool truncate, FileStatus* status) {
  // This first open only creates. On EEXIST the existing entry is opened separately so that it can
  // be checked before use.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.valid()) {
    Set(status, {});
    return fd;
  }
  if (errno != EEXIST) {
    Set(status, FromErrno(path, errno));
    return {};
  }
  // O_CREAT is dropped here. If the file vanished in between, the open fails with ENOENT and
  // kNotFound comes back instead of a new file.
  fd.Reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    Set(status, err == ELOOP ? Fail(FileStatus::Code::kRefused, path, "is a link") : FromErrno(path, err));
    return {};
  }
  struct stat st {};
  // A file reachable under a second name, or owned by another user, is refused before anything is
  // written to it.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    Set(status, Fail(FileStatus::Code::kRefused, path, "not a regular file of ours with one link"));
    return {};
  }
  ::fcntl(fd.get(), F_SETFL, O_APPEND);
  // The flags were reset to O_APPEND alone just above, dropping only O_NONBLOCK. If the truncate
  // fails, the descriptor is closed and nothing is returned.
  if (truncate && ::ftruncate(fd.get(), 0) != 0) {
    Set(status, FromErrno(path, errno));
    return {};
  }
  Set(status, {});
  return fd;
}

bool ReplaceFile(const fs::path& file, std::string_view text, mode_t mode, FileStatus* status) {
  // ok is read before the status is moved into the caller's slot.
  FileStatus s = DefaultFiles().WriteFileAtomically(file, text, Durability::kSyncFile, mode);
  const bool ok = s.ok();
  Set(status, std::move(s));
  return ok;
}

// pread from offset 0 in 64 KiB steps leaves the descriptor's own offset unchanged. EINTR retries
// the same read, and a zero-byte read ends the loop, so an empty file gives an empty string.
std::optional<std::string> ReadAll(int fd) {
  std::string out;
  std::vector<char> buf(1 << 16);
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf.data(), static_cast<size_t>(n));
    offset += n;
  }
}

// The one 1 MiB buffer is reused for every call, so a view handed to block is valid only during
// that call.
bool ReadBlocks(int fd, const std::function<bool(std::string_view)>& block) {
  std::vector<char> buf(1 << 20);
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    // A false from block stops the read at once and returns the same false as a read error.
    if (!block(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
    offset += n;
  }
}

// write uses the current offset, so under O_APPEND each piece goes to the end. Partial writes
// shrink the view and loop, and EINTR retries.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RemoveOwnNonFolder(const fs::path& path) {
  struct stat st {};
  // lstat examines the entry itself, so a link is judged by its own owner and removed, never its
  // target.
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return ::unlink(path.c_str()) == 0;
}

UniqueFd OpenOrCreateNoFollow(const fs::path& path, mode_t mode, bool* created, FileStatus* status) {
  if (created) *created = false;
  // Twice at most: the file can vanish between the two opens, or appear between them.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    // Any error other than ENOENT, such as ELOOP for a link, ends the call with an invalid
    // descriptor and the errno in status.
    if (fd.valid() || errno != ENOENT) {
      if (!fd.valid() && status) *status = FileStatus::FromErrno(errno, "open " + path.string());
      return fd;
    }
    // This create runs only after the plain open found nothing. EEXIST here means another process
    // made the file in between, so the loop opens it again.
    fd.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.valid()) {
      if (created) *created = true;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  // This is reached after a create failure other than EEXIST, or after losing both races; status
  // carries the last errno.
  if (status) *status = FileStatus::FromErrno(errno, "create " + path.string());
  return {};
}

namespace {
// The modification time becomes nanoseconds since the epoch: 2 s and 500 ns give 2000000500.
FileStamp StampOfStat(const struct stat& st) {
  return {static_cast<int64_t>(st.st_size), int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<uint64_t>(st.st_ino)};
}
}  // namespace

std::optional<FileStamp> StampOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return StampOfStat(st);
}

std::optional<FileStamp> StampOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return StampOfStat(st);
}

// pwrite uses explicit offsets from 0, independent of the descriptor's offset. A zero-byte write
// counts as failure, so the loop cannot spin forever.
bool OverwriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // The file is cut only when it is longer. Writing 3 bytes over a 10-byte file leaves size 10,
  // which is then cut to 3; a file already 3 bytes long is not truncated.
  return st.st_size <= static_cast<off_t>(bytes.size()) || ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
}

FileStatus SetFileMode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return FileStatus::FromErrno(errno, "fchmod of descriptor " + std::to_string(fd));
  return FileStatus::Ok();
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

// The /proc path names the opened file itself, even after its path has changed, and is meaningful
// only while fd stays open in this process.
fs::path DescriptorPath(int fd) { return fs::path("/proc/self/fd") / std::to_string(fd); }

void* LoadLibraryFromDescriptor(int fd, std::string* error) {
  // RTLD_NOW resolves every symbol at load time, so a missing symbol fails here rather than on its
  // first call.
  void* handle = ::dlopen(DescriptorPath(fd).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle && error) {
    const char* e = ::dlerror();
    *error = e ? e : "cannot load the library";
  }
  return handle;
}

FileStatus EnsureOwnerOnlyDir(const fs::path& dir) {
  if (dir.empty()) return {FileStatus::Code::kRefused, "empty path"};
  std::error_code ec;
  // Parents are made with default modes and their errors are ignored; a real failure shows up at
  // the mkdir or the open of dir.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  // EEXIST is accepted whether or not the entry is a folder, because the entry is judged on the
  // descriptor below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return {FileStatus::Code::kIoError, dir.string() + ": " + std::strerror(errno)};
  // Checked and narrowed on the opened folder itself, so a link swapped in is never followed.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP means dir itself is a link, and ENOTDIR means it or a component is not a folder; both
    // are refused.
    if (errno == ELOOP || errno == ENOTDIR) return {FileStatus::Code::kRefused, dir.string() + ": not a folder"};
    return {FileStatus::Code::kIoError, dir.string() + ": " + std::strerror(errno)};
  }
  struct stat st {};
  FileStatus r;
  if (::fstat(fd, &st) != 0) {
    r = {FileStatus::Code::kIoError, dir.string() + ": " + std::strerror(errno)};
  } else if (st.st_uid != ::geteuid()) {
    r = {FileStatus::Code::kRefused, dir.string() + ": belongs to user " + std::to_string(st.st_uid)};
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    r = {FileStatus::Code::kIoError, dir.string() + ": " + std::strerror(errno)};
  }
  ::close(fd);
  // r stays default-constructed when no check failed, which is success, and the descriptor has
  // been closed on every path after the open.
  return r;
}

}  // namespace platform
