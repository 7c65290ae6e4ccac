// A named counting semaphore shared between processes, opened or created by name in a
// namespace. It is a process-shared sem_t in the file "sem.<name>" of /dev/shm (where sem_open
// keeps its semaphores), opened through a descriptor so that its owner and mode are checked
// and set like every shared object's (see shared_objects.h); a new one is made whole under a
// private name and linked to its name. The name stays until it is removed. Post and Wait are safe from any thread; not copyable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shared_objects.h"

namespace platform {

class SharedSemaphore {
 public:
  enum class WaitResult { kSignaled, kTimeout, kError };

  // Opens `name`, creating it with `initial` when missing. nullptr on failure (errno in
  // *error; EACCES: refused).
  static std::unique_ptr<SharedSemaphore> Open(ObjectNamespace ns, std::string_view name, unsigned initial,
                                               int* error = nullptr);
  static bool Remove(ObjectNamespace ns, std::string_view name);
  // The POSIX name of the semaphore's file (for ObjectGroup::Members).
  static std::string FileName(ObjectNamespace ns, std::string_view name);

  ~SharedSemaphore();
  SharedSemaphore(const SharedSemaphore&) = delete;
  SharedSemaphore& operator=(const SharedSemaphore&) = delete;

  // Adds `count` to the semaphore. False (errno in *error) when the count would overflow.
  bool Post(unsigned count = 1, int* error = nullptr);
  // Takes one count, waiting at most `timeout_ms` (0: only tries).
  WaitResult Wait(uint32_t timeout_ms);

 private:
  SharedSemaphore() = default;
  void* sem_ = nullptr;
  int guard_slot_ = -1;  // see GuardSharedMapping
};

}  // namespace platform
