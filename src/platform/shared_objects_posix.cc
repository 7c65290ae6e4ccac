#include "platform/shared_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/name_hash.h"
#include "platform/sandbox.h"

namespace platform {

namespace {

constexpr size_t kMaxPosixName = 240;  // leaves room for the "sem." of semaphores
constexpr char kShmDir[] = "/dev/shm/";

std::string SandboxPrefix() {
  std::string tag = SandboxTag();
  return "kelvane" + (tag.empty() ? std::string() : "-" + tag) + ".";
}

void Refuse(std::string_view what, const struct stat& st, const char* why) {
  char line[512];
  std::snprintf(line, sizeof line,
                "shared object refused: %.*s is owned by uid %u with mode %04o (%s; expected uid %u or 0, "
                "owner-only)",
                static_cast<int>(what.size()), what.data(), static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_mode & 07777), why, static_cast<unsigned>(DesktopUserId()));
  std::fprintf(stderr, "%s\n", line);
  ReportDiagnostic(line);
}

// Byte-range locks that belong to the open file (not the process), so that two groups open
// in one process are two holders, and that convert between shared and exclusive atomically.
int Lock(int fd, short type, off_t start, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool LockedByOther(int fd, off_t start) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// True when `fd` is still the file called `posix_name` (a last holder may have removed it
// while we waited for its lock).
bool StillNamed(int fd, const std::string& posix_name) {
  struct stat mine {};
  struct stat named {};
  std::string path = kShmDir + posix_name.substr(1);
  return ::fstat(fd, &mine) == 0 && ::lstat(path.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
         mine.st_dev == named.st_dev;
}

}  // namespace

std::string PosixObjectName(ObjectNamespace ns, std::string_view name) {
  std::string out = "/" + SandboxPrefix();
  out += ns == ObjectNamespace::kGlobal ? "G" : "L";
  out += std::to_string(DesktopUserId()) + ".";
  for (char c : name) out += (c == '/' || c == '\0') ? '_' : c;
  if (out.size() > kMaxPosixName) {
    out.resize(kMaxPosixName - 17);
    out += "~" + NameHashHex(name);
  }
  return out;
}

bool GiveToDesktopUser(int fd) {
  if (geteuid() == 0 && DesktopUserId() != 0 && ::fchown(fd, DesktopUserId(), DesktopGroupId()) != 0) return false;
  return ::fchmod(fd, 0600) == 0;
}

bool CheckSharedOwner(int fd, std::string_view what, bool folder) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    Refuse(what, st, "not a regular object");
    return false;
  }
  if (st.st_uid != DesktopUserId() && st.st_uid != 0) {
    Refuse(what, st, "another user's");
    return false;
  }
  bool sticky_folder = folder && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & 077) != 0 && !sticky_folder && !(folder && (st.st_mode & 022) == 0)) {
    Refuse(what, st, "open to group or others");
    return false;
  }
  return true;
}

int OpenSharedFile(const std::string& posix_name, size_t size, bool* created) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::shm_open(posix_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (!GiveToDesktopUser(fd) || (size > 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0)) {
        int err = errno;
        ::close(fd);
        ::shm_unlink(posix_name.c_str());
        errno = err;
        return -1;
      }
      if (created) *created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = ::shm_open(posix_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // removed between the two opens: create it
      return -1;
    }
    if (!CheckSharedOwner(fd, posix_name)) {
      ::close(fd);
      errno = EACCES;
      return -1;
    }
    // Growing is safe to race: every opener asks for the same size, and growing never clears
    // bytes that are already there.
    struct stat st {};
    if (::fstat(fd, &st) != 0 ||
        (static_cast<size_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)) {
      int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    if (created) *created = false;
    return fd;
  }
  errno = EAGAIN;
  return -1;
}

std::unique_ptr<ObjectGroup> ObjectGroup::Join(ObjectNamespace ns, std::string_view name, Members members) {
  std::string hold = PosixObjectName(ns, std::string("__IPC_HOLD__") + std::string(name));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int fd = OpenSharedFile(hold, 0, nullptr);
    if (fd < 0) return nullptr;
    bool alone = Lock(fd, F_WRLCK, 0, false) == 0;
    if (!alone && Lock(fd, F_RDLCK, 0, true) != 0) {
      ::close(fd);
      return nullptr;
    }
    if (!StillNamed(fd, hold)) {  // a last holder removed the group while we waited
      ::close(fd);
      std::this_thread::yield();
      continue;
    }
    std::unique_ptr<ObjectGroup> g(new ObjectGroup());
    if (alone) {
      // Nobody alive holds the group: whatever its members hold was left by processes that
      // died. Start from nothing, then let others in.
      RemoveMembers(members);
      g->reclaimed_ = true;
      Lock(fd, F_RDLCK, 0, false);
    }
    g->fd_ = fd;
    g->hold_name_ = std::move(hold);
    g->members_ = std::move(members);
    return g;
  }
  return nullptr;
}

ObjectGroup::~ObjectGroup() {
  if (fd_ < 0) return;
  // The conversion is atomic: it fails, keeping our shared lock, while anyone else holds one.
  if (Lock(fd_, F_WRLCK, 0, false) == 0 && StillNamed(fd_, hold_name_)) {
    RemoveMembers(members_);
    ::shm_unlink(hold_name_.c_str());
  }
  ::close(fd_);
}

bool ObjectGroup::Mark(unsigned n) { return n < 64 && Lock(fd_, F_WRLCK, 1 + n, false) == 0; }

void ObjectGroup::Unmark(unsigned n) {
  if (n < 64) Lock(fd_, F_UNLCK, 1 + n, false);
}

bool ObjectGroup::MarkedByOther(unsigned n) const { return n < 64 && LockedByOther(fd_, 1 + n); }

void ObjectGroup::RemoveMembers(const Members& members) {
  for (const std::string& f : members.files) ::shm_unlink(f.c_str());
  if (members.prefixes.empty()) return;
  DIR* d = ::opendir(kShmDir);
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string n = std::string("/") + e->d_name;
    for (const std::string& p : members.prefixes)
      if (n.rfind(p, 0) == 0) ::shm_unlink(n.c_str());
  }
  ::closedir(d);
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
    if (n.rfind(prefix, 0) == 0 || n.rfind(sem_prefix, 0) == 0)
      if (::shm_unlink(("/" + n).c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace platform
