#include "platform/exe_shared_slot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/process.h"
#include "platform/sandbox.h"

namespace platform {

namespace {
uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}
}  // namespace

std::unique_ptr<ExeSharedSlot> ExeSharedSlot::Open(std::string_view purpose, const std::filesystem::path& exe) {
  std::filesystem::path path = exe.empty() ? CurrentExePath() : exe;
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a(path.string())));
  std::string tag = SandboxTag();
  std::string name = "/kelvane" + (tag.empty() ? std::string() : "-" + tag) + "." + std::string(purpose) + "." + hash;

  int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // A shared lock for as long as the slot is open tells the last user that it is the last.
  if (::flock(fd, LOCK_SH) != 0 || ::ftruncate(fd, static_cast<off_t>(kSize)) != 0) {
    ::close(fd);
    return nullptr;
  }
  void* mem = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mem == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<ExeSharedSlot> slot(new ExeSharedSlot());
  slot->fd_ = fd;
  slot->data_ = static_cast<uint8_t*>(mem);
  slot->name_ = std::move(name);
  return slot;
}

ExeSharedSlot::~ExeSharedSlot() {
  if (data_) ::munmap(data_, kSize);
  if (fd_ >= 0) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) ::shm_unlink(name_.c_str());
    ::close(fd_);
  }
}

}  // namespace platform
