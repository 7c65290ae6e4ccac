// A named mutex shared between processes: a robust, process-shared pthread mutex in a small
// block of shared memory. When its owner dies the next Lock reports kAbandoned (the Windows
// "abandoned mutex"): the caller then owns it and its state is consistent again.
// Lock and Unlock may be called from any thread (the owner unlocks); not copyable.
#pragma once

#include <memory>
#include <string_view>

#include "platform/shared_memory.h"

namespace platform {

class SharedMutex {
 public:
  enum class LockResult { kAcquired, kAbandoned, kError };

  // Opens `name`, creating and initialising it when missing. nullptr on failure (errno in
  // *error).
  static std::unique_ptr<SharedMutex> Open(ObjectNamespace ns, std::string_view name, int* error = nullptr);
  static bool Remove(ObjectNamespace ns, std::string_view name);
  // The POSIX name of the mutex's block (for ObjectGroup::Members).
  static std::string FileName(ObjectNamespace ns, std::string_view name) { return SharedMemory::FileName(ns, name); }

  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  // Blocks until the mutex is owned. kAbandoned: owned, but the previous owner died holding it.
  LockResult Lock(int* error = nullptr);
  bool Unlock(int* error = nullptr);

 private:
  SharedMutex() = default;
  std::unique_ptr<SharedMemory> shm_;
};

}  // namespace platform
