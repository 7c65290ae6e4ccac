/*
 * Wraps the platform's named shared memory, mutexes and semaphores with channel naming and a
 * diagnostic line on failure, and holds the locking and backoff helpers that wait loops use. Each
 * open returns nullptr on failure after printing one line with the error code.
 */
#include "ipc/diag.h"
#include "ipc/shared_objects.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ipc/channel_layout.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ipc {

std::unique_ptr<platform::SharedMemory> OpenSharedMemory(bool global, std::string_view object, size_t size) {
  std::string name = layout::ShmName(global, object);
  int err = 0;
  const char* step = "open";
  auto shm = platform::SharedMemory::Open(NamespaceOf(global), name, size, &err, &step);
  // step names the stage that failed: a mapping failure prints the map line, any other stage
  // prints the create/open line with the object's name.
  if (!shm) {
    if (std::strcmp(step, "map") == 0)
      DiagPrintf("fail MapViewOfFile[%d]\n", err);
    else
      DiagPrintf("fail CreateFileMapping/OpenFileMapping[%d]: %s\n", err, name.c_str());
  }
  return shm;
}

bool RemoveSharedMemory(bool global, std::string_view object) {
  return platform::SharedMemory::Remove(NamespaceOf(global), layout::ShmName(global, object));
}

std::unique_ptr<platform::SharedMutex> OpenMutex(bool global, std::string_view name) {
  int err = 0;
  auto m = platform::SharedMutex::Open(NamespaceOf(global), name, &err);
  if (!m) DiagPrintf("fail CreateMutex[%lu]: %.*s\n", static_cast<unsigned long>(err), static_cast<int>(name.size()), name.data());
  return m;
}

std::unique_ptr<platform::SharedSemaphore> OpenSemaphore(bool global, std::string_view name) {
  int err = 0;
  auto s = platform::SharedSemaphore::Open(NamespaceOf(global), name, 0, &err);
  if (!s) DiagPrintf("fail CreateSemaphore[%lu]: %.*s\n", static_cast<unsigned long>(err), static_cast<int>(name.size()), name.data());
  return s;
}

bool LockMutex(platform::SharedMutex& m) {
  // Bounded at 64 tries, so a mutex that keeps reporting abandoned ends in false instead of
  // looping forever.
  for (int tries = 0; tries < 64; ++tries) {
    int err = 0;
    switch (m.Lock(&err)) {
      case platform::SharedMutex::LockResult::kAcquired:
        return true;
      case platform::SharedMutex::LockResult::kAbandoned:
        DiagPrintf("fail WaitForSingleObject[%lu]: WAIT_ABANDONED, try again.\n", static_cast<unsigned long>(EOWNERDEAD));
        // Released here, so the next try takes the mutex afresh.
        UnlockMutex(m);
        continue;
      case platform::SharedMutex::LockResult::kError:
        DiagPrintf("fail WaitForSingleObject[%lu]\n", static_cast<unsigned long>(err));
        return false;
    }
  }
  // Reached only after 64 abandoned results in a row.
  return false;
}

void UnlockMutex(platform::SharedMutex& m) {
  int err = 0;
  if (!m.Unlock(&err)) DiagPrintf("fail ReleaseMutex[%lu]\n", static_cast<unsigned long>(err));
}

// On processors other than x86, attempts 4-15 return at once, just as attempts 0-3 do.
void SpinPause(int attempt) {
  if (attempt < 4) return;
  if (attempt < 16) {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
    return;
  }
  if (attempt < 32) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace ipc
