#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/sandbox.h"
#include "platform/shared_objects.h"
#include "platform/shell_folders.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

bool IsGlobal(std::string_view full_name) { return full_name.rfind("Global\\", 0) == 0; }

std::string LockFileName(std::string_view full_name) {
  std::string base(IsGlobal(full_name) ? full_name.substr(7) : full_name);
  if (base.rfind("Local\\", 0) == 0) base = base.substr(6);
  for (char& c : base)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  return base + "." + std::to_string(DesktopUserId()) + ".lock";
}

// The runtime folder of the namespace, opened and checked. The global folder is shared by
// every desktop user (sticky and writable by all, as /tmp, so that an unelevated peer can put
// its marker there; the uid in the names and the checks keep users apart); the local one
// belongs to the desktop user alone. -1 when it cannot be made or is refused.
int OpenRuntimeDir(bool global) {
  fs::path dir = RuntimeDir(global);
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  bool made = ::mkdir(dir.c_str(), 0700) == 0;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (made) {
    if (global) {
      ::fchmod(fd, 01777);
    } else if (!GiveToDesktopUser(fd) || ::fchmod(fd, 0700) != 0) {
      ::close(fd);
      return -1;
    }
  }
  if (!CheckSharedOwner(fd, dir.string(), true)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int LockByte(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl);
}

bool StillNamed(int dir_fd, const std::string& file, int fd) {
  struct stat mine {};
  struct stat named {};
  return ::fstat(fd, &mine) == 0 && ::fstatat(dir_fd, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         mine.st_ino == named.st_ino && mine.st_dev == named.st_dev;
}

}  // namespace

NamedMutex::~NamedMutex() { Close(); }

void NamedMutex::Close() {
  if (fd_ >= 0) {
    // We hold the lock, so the file under the name is ours: nobody can be holding it.
    if (StillNamed(dir_fd_, file_, fd_)) ::unlinkat(dir_fd_, file_.c_str(), 0);
    ::close(fd_);
  }
  if (dir_fd_ >= 0) ::close(dir_fd_);
  fd_ = -1;
  dir_fd_ = -1;
}

NamedMutex::Outcome NamedMutex::Create(std::string_view full_name) {
  Close();
  int dir = OpenRuntimeDir(IsGlobal(full_name));
  if (dir < 0) return Outcome::kError;
  std::string file = LockFileName(full_name);
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool created = true;
    int fd = ::openat(dir, file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && !GiveToDesktopUser(fd)) {
      ::close(fd);
      ::unlinkat(dir, file.c_str(), 0);
      break;
    }
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = ::openat(dir, file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) continue;
      if (fd >= 0 && !CheckSharedOwner(fd, (RuntimeDir(IsGlobal(full_name)) / file).string())) {
        ::close(fd);
        break;
      }
    }
    if (fd < 0) break;
    if (LockByte(fd, F_WRLCK) != 0) {
      int err = errno;
      ::close(fd);
      if (err != EAGAIN && err != EACCES) break;
      ::close(dir);
      return Outcome::kAlreadyExists;
    }
    if (!StillNamed(dir, file, fd)) {  // its holder removed it while we opened it
      ::close(fd);
      continue;
    }
    if (!created) {
      // Left by a holder that died: remove it and make a fresh one.
      ::unlinkat(dir, file.c_str(), 0);
      ::close(fd);
      continue;
    }
    dir_fd_ = dir;
    fd_ = fd;
    file_ = std::move(file);
    return Outcome::kCreated;
  }
  ::close(dir);
  return Outcome::kError;
}

bool NamedMutex::Exists(std::string_view full_name) {
  fs::path dir = RuntimeDir(IsGlobal(full_name));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return false;
  std::string file = LockFileName(full_name);
  bool held = false;
  if (CheckSharedOwner(dfd, dir.string(), true)) {
    int fd = ::openat(dfd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      if (CheckSharedOwner(fd, (dir / file).string())) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 1;
        held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
      }
      ::close(fd);
    }
  }
  ::close(dfd);
  return held;
}

}  // namespace platform
