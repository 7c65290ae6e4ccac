#include "platform/shared_semaphore.h"

#include <fcntl.h>
#include <sys/mman.h>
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

std::string SharedSemaphore::FileName(ObjectNamespace ns, std::string_view name) {
  return "/sem." + PosixObjectName(ns, name).substr(1);
}

std::unique_ptr<SharedSemaphore> SharedSemaphore::Open(ObjectNamespace ns, std::string_view name, unsigned initial,
                                                       int* error) {
  // A zero-filled sem_t is what sem_init(s, 1, 0) writes (a process-shared semaphore with
  // count 0; a test checks this), so a new file is a ready semaphore the moment it exists.
  bool created = false;
  int fd = OpenSharedFile(FileName(ns, name), sizeof(sem_t), &created);
  if (fd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  void* mem = ::mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int err = errno;
  ::close(fd);
  if (mem == MAP_FAILED) {
    if (error) *error = err;
    return nullptr;
  }
  std::unique_ptr<SharedSemaphore> sem(new SharedSemaphore());
  sem->sem_ = mem;
  if (created && initial > 0) sem->Post(initial);
  return sem;
}

bool SharedSemaphore::Remove(ObjectNamespace ns, std::string_view name) {
  return ::shm_unlink(FileName(ns, name).c_str()) == 0;
}

SharedSemaphore::~SharedSemaphore() {
  if (sem_) ::munmap(sem_, sizeof(sem_t));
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
