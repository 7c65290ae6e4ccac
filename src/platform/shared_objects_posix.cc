#include "platform/shared_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/sandbox.h"

namespace platform {

namespace {

constexpr size_t kMaxPosixName = 240;  // leaves room for the "sem." that sem_open adds

uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string SandboxPrefix() {
  std::string tag = SandboxTag();
  return "kelvane" + (tag.empty() ? std::string() : "-" + tag) + ".";
}

bool ParseId(const char* text, unsigned long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

std::string PosixObjectName(ObjectNamespace ns, std::string_view name) {
  std::string out = "/" + SandboxPrefix();
  out += ns == ObjectNamespace::kGlobal ? "G." : "L" + std::to_string(DesktopUserId()) + ".";
  for (char c : name) out += (c == '/' || c == '\0') ? '_' : c;
  if (out.size() > kMaxPosixName) {
    char hash[20];
    std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(Fnv1a(name)));
    out.resize(kMaxPosixName - 17);
    out += hash;
  }
  return out;
}

uid_t DesktopUserId() {
  if (geteuid() == 0) {
    unsigned long v = 0;
    if (ParseId(std::getenv("SUDO_UID"), &v)) return static_cast<uid_t>(v);
    if (ParseId(std::getenv("PKEXEC_UID"), &v)) return static_cast<uid_t>(v);
  }
  return getuid();
}

gid_t DesktopGroupId() {
  if (geteuid() == 0) {
    unsigned long v = 0;
    if (ParseId(std::getenv("SUDO_GID"), &v)) return static_cast<gid_t>(v);
    uid_t uid = DesktopUserId();
    if (uid != getuid()) {
      passwd pw{};
      passwd* found = nullptr;
      char buf[1024];
      if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_gid;
    }
  }
  return getgid();
}

bool GiveToDesktopUser(int fd) {
  if (geteuid() != 0) return true;
  uid_t uid = DesktopUserId();
  if (uid == 0) return true;
  return ::fchown(fd, uid, DesktopGroupId()) == 0;
}

std::unique_ptr<ObjectHold> ObjectHold::Take(ObjectNamespace ns, std::string_view name) {
  std::string posix = PosixObjectName(ns, std::string("__IPC_HOLD__") + std::string(name));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int fd = ::shm_open(posix.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    GiveToDesktopUser(fd);
    int rc;
    do {
      rc = ::flock(fd, LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ::close(fd);
      return nullptr;
    }
    // A last holder may have removed the group while we waited for the lock: then the object
    // we locked is no longer the one under the name, and we start over.
    struct stat mine {};
    struct stat current {};
    int check = ::shm_open(posix.c_str(), O_RDONLY | O_CLOEXEC, 0);
    bool same = check >= 0 && ::fstat(fd, &mine) == 0 && ::fstat(check, &current) == 0 &&
                mine.st_ino == current.st_ino && mine.st_dev == current.st_dev;
    if (check >= 0) ::close(check);
    if (same) {
      std::unique_ptr<ObjectHold> hold(new ObjectHold());
      hold->fd_ = fd;
      hold->posix_name_ = std::move(posix);
      return hold;
    }
    ::close(fd);
    std::this_thread::yield();
  }
  return nullptr;
}

ObjectHold::~ObjectHold() { Release(false); }

bool ObjectHold::TryBecomeLast() {
  if (fd_ < 0) return false;
  // Converting the shared lock may drop it first; the caller is leaving either way.
  return ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

void ObjectHold::Release(bool remove) {
  if (fd_ < 0) return;
  if (remove) ::shm_unlink(posix_name_.c_str());
  ::close(fd_);
  fd_ = -1;
}

int RemoveSandboxObjects() {
  if (SandboxTag().empty()) return 0;
  std::string prefix = SandboxPrefix();
  std::string sem_prefix = "sem." + prefix;
  int removed = 0;
  DIR* d = ::opendir("/dev/shm");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind(prefix, 0) == 0) {
      if (::shm_unlink(("/" + n).c_str()) == 0) ++removed;
    } else if (n.rfind(sem_prefix, 0) == 0) {
      if (::sem_unlink(("/" + n.substr(4)).c_str()) == 0) ++removed;
    }
  }
  ::closedir(d);
  return removed;
}

}  // namespace platform
