/*
 * Creates and opens process-shared POSIX semaphores stored as sem_t-sized files under /dev/shm, so
 * that the owner and mode checks apply before a semaphore is used. Open first tries the existing
 * file and maps it. When the name is missing, it builds a semaphore under a temporary name and
 * hard-links it into place, retrying when another opener wins. Each mapping is registered with
 * GuardSharedMapping and unregistered before it is unmapped. Post and Wait call the semaphore
 * functions on the mapped sem_t directly.
 */
#include "platform/shared_semaphore.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/shared_memory.h"

namespace platform {

namespace {
sem_t* AsSem(void* p) { return static_cast<sem_t*>(p); }
}  // namespace

std::string SharedSemaphore::FileName(ObjectNamespace ns, std::string_view name) {
  // Example: a PosixObjectName of "/kelvane.G1000.x" gives "/sem.kelvane.G1000.x", which is the
  // file /dev/shm/sem.kelvane.G1000.x.
  return "/sem." + PosixObjectName(ns, name).substr(1);
}

std::unique_ptr<SharedSemaphore> SharedSemaphore::Open(ObjectNamespace ns, std::string_view name, unsigned initial,
                                                       int* error) {
  // Together with the pid, this serial makes each attempt's temporary name unique across threads
  // and processes.
  static std::atomic<unsigned> serial{0};
  const std::string file = FileName(ns, name);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::shm_open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd >= 0) {
      struct stat st {};
      // A file that fails the owner check, cannot be stat'ed or is smaller than a sem_t is
      // reported as EACCES.
      if (!CheckSharedOwner(fd, file) || ::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(sem_t)) {
        ::close(fd);
        if (error) *error = EACCES;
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
      sem->guard_slot_ = GuardSharedMapping(mem, sizeof(sem_t));
      return sem;
    }
    if (errno != ENOENT) {
      if (error) *error = errno;
      return nullptr;
    }
    // A new semaphore is made complete under a private name and then linked to its own name,
    // which fails when another process got there first: nobody ever sees it half made.
    std::string temp = file + ".new" + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1));
    bool created = false;
    fd = OpenSharedFile(temp, sizeof(sem_t), &created);
    if (fd < 0) {
      if (error) *error = errno;
      return nullptr;
    }
    void* mem = ::mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    int linked = -1;
    int err = errno;
    if (mem != MAP_FAILED && ::sem_init(static_cast<sem_t*>(mem), 1, initial) == 0) {
      // The link fails with EEXIST when another opener already linked its own semaphore; the loop
      // then opens that one instead.
      linked = ::link(("/dev/shm" + temp).c_str(), ("/dev/shm" + file).c_str());
      err = errno;
    }
    ::shm_unlink(temp.c_str());
    if (linked == 0) {
      std::unique_ptr<SharedSemaphore> sem(new SharedSemaphore());
      sem->sem_ = mem;
      sem->guard_slot_ = GuardSharedMapping(mem, sizeof(sem_t));
      return sem;
    }
    if (mem != MAP_FAILED) ::munmap(mem, sizeof(sem_t));
    if (err != EEXIST) {
      if (error) *error = err;
      return nullptr;
    }
  }
  // Reached only after 100 attempts in which the name kept appearing and vanishing between the
  // open and the link.
  if (error) *error = EAGAIN;
  return nullptr;
}

bool SharedSemaphore::Remove(ObjectNamespace ns, std::string_view name) {
  return ::shm_unlink(FileName(ns, name).c_str()) == 0;
}

SharedSemaphore::~SharedSemaphore() {
  if (!sem_) return;
  UnguardSharedMapping(guard_slot_);
  ::munmap(sem_, sizeof(sem_t));
}

bool SharedSemaphore::Post(unsigned count, int* error) {
  // Each count is one sem_post; if a post fails (EOVERFLOW at the limit), the posts already made
  // stay.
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
  // Example: 2500 ms adds 2 s and 500000000 ns; if tv_nsec was 700000000 it becomes 1200000000,
  // which carries into 3 s and 200000000 ns.
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  while (true) {
    // CLOCK_MONOTONIC keeps the deadline fixed when the wall clock changes; EINTR retries against
    // the same absolute deadline, so an interruption does not lengthen the wait.
    if (::sem_clockwait(AsSem(sem_), CLOCK_MONOTONIC, &deadline) == 0) return WaitResult::kSignaled;
    if (errno == EINTR) continue;
    return errno == ETIMEDOUT ? WaitResult::kTimeout : WaitResult::kError;
  }
}

}  // namespace platform
