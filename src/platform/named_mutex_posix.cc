#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/owned_files.h"
#include "platform/sandbox.h"
#include "platform/shared_objects.h"
#include "platform/shell_folders.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

bool IsGlobal(std::string_view full_name) { return full_name.rfind("Global\\", 0) == 0; }

std::string BaseName(std::string_view full_name) {
  std::string base(IsGlobal(full_name) ? full_name.substr(7) : full_name);
  if (base.rfind("Local\\", 0) == 0) base = base.substr(6);
  for (char& c : base)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  return base;
}

std::string LockFileName(std::string_view full_name, NamedMutex::Scope scope) {
  if (scope == NamedMutex::Scope::kMachine) return BaseName(full_name) + ".lock";
  return BaseName(full_name) + "." + std::to_string(DesktopUserId()) + ".lock";
}

void Complain(const std::string& what, const char* why) {
  std::fprintf(stderr, "named mutex: %s refused (%s)\n", what.c_str(), why);
  ReportDiagnostic("named mutex: " + what + " refused (" + why + ")");
}

// An object of root's machine-wide folder: ours (root, or the sandbox's user) and closed to
// everyone else.
bool CheckMachineObject(int fd, const std::string& what, bool folder) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    Complain(what, "not a regular object");
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    Complain(what, "another user's");
    return false;
  }
  if (st.st_mode & (folder ? 022 : 077)) {
    Complain(what, "open to others");
    return false;
  }
  return true;
}

// The folder that holds the lock files of a scope, opened and checked; -1 when it cannot be
// had or is refused. With `create`, missing folders are made.
//  - machine: MachineRuntimeDir(), root's alone.
//  - global: RuntimeDir(true)/<uid>, the desktop user's folder inside the global runtime
//    folder. Only root (the sandbox's user) may add entries to the global folder, so no
//    other user can take the desktop user's folder or a name in it first; root makes the
//    desktop user's folder and gives it to that user, whose own processes then use it too.
//  - local: the desktop user's own runtime folder.
int OpenScopeDir(bool global, NamedMutex::Scope scope, bool create) {
  if (scope == NamedMutex::Scope::kMachine) {
    const fs::path dir = MachineRuntimeDir();
    if (create && !EnsurePrivateDir(dir.parent_path(), dir).ok()) return -1;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && !CheckMachineObject(fd, dir.string(), true)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  const fs::path dir = RuntimeDir(global);
  std::error_code ec;
  if (create) fs::create_directories(dir.parent_path(), ec);
  bool made = create && ::mkdir(dir.c_str(), global ? 0755 : 0700) == 0;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!global) {
    if (made && (!GiveToDesktopUser(fd) || ::fchmod(fd, 0700) != 0)) {
      ::close(fd);
      return -1;
    }
    if (!CheckSharedOwner(fd, dir.string(), true)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Said only when making an object: a look (Exists, before every send) stays quiet.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    if (create) Complain(dir.string(), "not root's folder");
    ::close(fd);
    return -1;
  }
  // A folder left writable by all (as earlier versions made it) is closed when it is ours.
  if ((st.st_mode & 022) != 0 && (st.st_uid != ::geteuid() || ::fchmod(fd, 0755) != 0)) {
    if (create) Complain(dir.string(), "writable by others");
    ::close(fd);
    return -1;
  }
  const std::string user = std::to_string(DesktopUserId());
  const std::string what = (dir / user).string();
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool user_made = create && ::mkdirat(fd, user.c_str(), 0700) == 0;
    int ufd = ::openat(fd, user.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (ufd >= 0 && user_made && (!GiveToDesktopUser(ufd) || ::fchmod(ufd, 0700) != 0)) {
      ::close(ufd);
      break;
    }
    if (ufd >= 0 && CheckSharedOwner(ufd, what, true)) {
      ::close(fd);
      return ufd;
    }
    if (ufd >= 0) ::close(ufd);
    // Something else took the name while the folder was open to all: ours to tidy, so it is
    // moved aside (not followed, not removed) and the desktop user's folder made afresh.
    if (!create || st.st_uid != ::geteuid() || (ufd < 0 && errno == ENOENT)) break;
    const std::string aside = ".refused." + user + "." + std::to_string(::getpid()) + "." + std::to_string(attempt);
    if (::renameat(fd, user.c_str(), fd, aside.c_str()) != 0) break;
  }
  ::close(fd);
  return -1;
}

fs::path ScopeDirPath(bool global, NamedMutex::Scope scope) {
  if (scope == NamedMutex::Scope::kMachine) return MachineRuntimeDir();
  if (global) return RuntimeDir(true) / std::to_string(DesktopUserId());
  return RuntimeDir(false);
}

bool CheckLockFile(int fd, const std::string& what, NamedMutex::Scope scope) {
  return scope == NamedMutex::Scope::kMachine ? CheckMachineObject(fd, what, false) : CheckSharedOwner(fd, what);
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

NamedMutex::Outcome NamedMutex::Create(std::string_view full_name, Scope scope) {
  Close();
  if (scope == Scope::kMachine && !IsGlobal(full_name)) return Outcome::kError;
  int dir = OpenScopeDir(IsGlobal(full_name), scope, true);
  if (dir < 0) return Outcome::kError;
  std::string file = LockFileName(full_name, scope);
  const std::string what = (ScopeDirPath(IsGlobal(full_name), scope) / file).string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool created = true;
    int fd = ::openat(dir, file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A machine-wide lock stays root's; a shared one goes to the desktop user.
    if (fd >= 0 && scope == Scope::kShared && !GiveToDesktopUser(fd)) {
      ::close(fd);
      ::unlinkat(dir, file.c_str(), 0);
      break;
    }
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = ::openat(dir, file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) continue;
      if (fd >= 0 && !CheckLockFile(fd, what, scope)) {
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

bool NamedMutex::Exists(std::string_view full_name, Scope scope) {
  if (scope == Scope::kMachine && !IsGlobal(full_name)) return false;
  int dfd = OpenScopeDir(IsGlobal(full_name), scope, false);
  if (dfd < 0) return false;
  std::string file = LockFileName(full_name, scope);
  bool held = false;
  int fd = ::openat(dfd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (CheckLockFile(fd, (ScopeDirPath(IsGlobal(full_name), scope) / file).string(), scope)) {
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 0;
      fl.l_len = 1;
      held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    }
    ::close(fd);
  }
  ::close(dfd);
  return held;
}

}  // namespace platform
