// A named block of memory shared between processes (POSIX shared memory), opened or created
// by name in a namespace; a new block is zero-filled and belongs to the desktop user (see
// shared_objects.h), an existing one is used only when its owner and mode pass the check.
// The name stays until it is removed (ObjectGroup removes it with the group's last holder).
// The object itself is not synchronised: callers use atomic operations on the bytes. Not
// copyable; the mapping may be used from any thread.
// Another process that may write the object can also cut its file short; an access past the
// new end would then kill this process (SIGBUS). Mappings are therefore guarded: such an
// access finds the rest of the mapping replaced by private zero bytes instead, and the
// object reports lost(); what was shared is gone for this process, which carries on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shared_objects.h"

namespace platform {

class SharedMemory {
 public:
  // Opens `name` with at least `size` bytes, creating it when missing. nullptr on failure,
  // with the errno in *error (EACCES: refused) and the failing step ("open" or "map") in *step.
  static std::unique_ptr<SharedMemory> Open(ObjectNamespace ns, std::string_view name, size_t size,
                                            int* error = nullptr, const char** step = nullptr);
  // Opens an existing block only; nullptr when it does not exist or is refused.
  static std::unique_ptr<SharedMemory> OpenExisting(ObjectNamespace ns, std::string_view name, size_t size);
  // Removes the name; processes that have the block mapped keep it until they unmap.
  static bool Remove(ObjectNamespace ns, std::string_view name);
  // The POSIX name of the block `name` (for ObjectGroup::Members).
  static std::string FileName(ObjectNamespace ns, std::string_view name) { return PosixObjectName(ns, name); }

  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // True when this call created the block.
  bool created() const { return created_; }
  // True once an access found the object cut short (see above).
  bool lost() const;

 private:
  SharedMemory() = default;
  static std::unique_ptr<SharedMemory> Map(int fd, size_t size, bool created, int* error, const char** step);
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool created_ = false;
  int guard_slot_ = -1;
};

// Guards another mapping of a shared object (a semaphore's, say) the same way; the slot
// returned (-1: unguarded) is given back with UnguardSharedMapping before the unmap.
int GuardSharedMapping(void* data, size_t size);
void UnguardSharedMapping(int slot);
bool SharedMappingLost(int slot);

// Called from a SIGBUS handler with the faulting address: true when it lay in a guarded
// mapping, which now holds private zero bytes from that page on (the access can be retried).
// Async-signal-safe.
bool RecoverSharedMemoryFault(void* address);

}  // namespace platform
