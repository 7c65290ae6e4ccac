// Opening the operating-system objects of a channel by their channel-level names, with the
// failure lines that the channel writes on the standard error stream, and the retry policy
// that every wait loop of the channel follows. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shared_memory.h"
#include "platform/shared_mutex.h"
#include "platform/shared_semaphore.h"

namespace ipc {

inline platform::ObjectNamespace NamespaceOf(bool global) {
  return global ? platform::ObjectNamespace::kGlobal : platform::ObjectNamespace::kLocal;
}

// Shared memory named "<Global|Local>\__IPC_SHM__<object>".
std::unique_ptr<platform::SharedMemory> OpenSharedMemory(bool global, std::string_view object, size_t size);
bool RemoveSharedMemory(bool global, std::string_view object);
std::unique_ptr<platform::SharedMutex> OpenMutex(bool global, std::string_view name);
std::unique_ptr<platform::SharedSemaphore> OpenSemaphore(bool global, std::string_view name);

// Locks a shared mutex; an abandoned mutex is released and taken again. False on error.
bool LockMutex(platform::SharedMutex& m);
void UnlockMutex(platform::SharedMutex& m);

// The retry policy: attempts 0-3 retry at once, 4-15 pause the processor, 16-31 yield the
// thread, later attempts sleep 1 ms each.
void SpinPause(int attempt);

}  // namespace ipc
