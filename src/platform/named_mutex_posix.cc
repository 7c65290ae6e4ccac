#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/sandbox.h"
#include "platform/shell_folders.h"

namespace platform {
namespace fs = std::filesystem;

namespace {
fs::path LockPath(std::string_view full_name) {
  constexpr std::string_view kGlobal = "Global\\";
  bool global = full_name.substr(0, kGlobal.size()) == kGlobal;
  std::string base(global ? full_name.substr(kGlobal.size()) : full_name);
  if (base.rfind("Local\\", 0) == 0) base = base.substr(6);
  for (char& c : base)
    if (c == '/' || c == '\\') c = '_';
  fs::path dir = RuntimeDir(global);
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir / (base + ".lock");
}
}  // namespace

NamedMutex::~NamedMutex() { Close(); }

void NamedMutex::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

NamedMutex::Outcome NamedMutex::Create(std::string_view full_name) {
  Close();
  fs::path p = LockPath(full_name);
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Outcome::kError;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? Outcome::kAlreadyExists : Outcome::kError;
  }
  fd_ = fd;
  return Outcome::kCreated;
}

bool NamedMutex::Exists(std::string_view full_name) {
  fs::path p = LockPath(full_name);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace platform
