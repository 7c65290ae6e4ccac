#include "platform/shared_semaphore.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {

namespace {
sem_t* AsSem(void* p) { return static_cast<sem_t*>(p); }
}  // namespace

std::unique_ptr<SharedSemaphore> SharedSemaphore::Open(ObjectNamespace ns, std::string_view name, unsigned initial,
                                                       int* error) {
  std::string posix = PosixObjectName(ns, name);
  bool created = true;
  sem_t* s = ::sem_open(posix.c_str(), O_CREAT | O_EXCL, 0600, initial);
  if (s == SEM_FAILED && errno == EEXIST) {
    created = false;
    s = ::sem_open(posix.c_str(), 0);
  }
  if (s == SEM_FAILED) {
    if (error) *error = errno;
    return nullptr;
  }
  if (created && geteuid() == 0 && DesktopUserId() != 0) {
    // sem_open keeps no descriptor; the semaphore's file is "sem.<name>" in /dev/shm.
    std::string path = "/dev/shm/sem." + posix.substr(1);
    if (::chown(path.c_str(), DesktopUserId(), DesktopGroupId()) != 0) {
      // Still usable by this process; other users' processes will not open it.
    }
  }
  std::unique_ptr<SharedSemaphore> sem(new SharedSemaphore());
  sem->sem_ = s;
  return sem;
}

bool SharedSemaphore::Remove(ObjectNamespace ns, std::string_view name) {
  return ::sem_unlink(PosixObjectName(ns, name).c_str()) == 0;
}

SharedSemaphore::~SharedSemaphore() {
  if (sem_) ::sem_close(AsSem(sem_));
}

bool SharedSemaphore::Post(unsigned count, int* error) {
  for (unsigned i = 0; i < count; ++i) {
    if (::sem_post(AsSem(sem_)) != 0) {
      if (error) *error = errno;
      return false;
    }
  }
  return true;
}

SharedSemaphore::WaitResult SharedSemaphore::Wait(uint32_t timeout_ms) {
  if (timeout_ms == 0) {
    while (true) {
      if (::sem_trywait(AsSem(sem_)) == 0) return WaitResult::kSignaled;
      if (errno == EINTR) continue;
      return errno == EAGAIN ? WaitResult::kTimeout : WaitResult::kError;
    }
  }
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  while (true) {
    if (::sem_clockwait(AsSem(sem_), CLOCK_MONOTONIC, &deadline) == 0) return WaitResult::kSignaled;
    if (errno == EINTR) continue;
    return errno == ETIMEDOUT ? WaitResult::kTimeout : WaitResult::kError;
  }
}

}  // namespace platform
