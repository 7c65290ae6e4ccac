/*
 * Maps named POSIX shared-memory objects and records each mapping in a fixed table of guarded
 * address ranges that a SIGBUS handler consults. Open and OpenExisting obtain a descriptor, and
 * Map maps it, closes the descriptor and registers the range with Guard, which installs the
 * handler once per process. When an access faults inside a registered range,
 * RecoverSharedMemoryFault overlays private anonymous pages from the faulting page to the
 * mapping's end and flags the slot as lost. A range must be unregistered before it is unmapped,
 * because the table matches faults by address alone.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace platform {

namespace {

// The guarded mappings, for the SIGBUS handler: a fixed table read and changed with atomics
// only, so the handler can walk it at any moment. A slot is free when its start is 0.
constexpr int kGuardSlots = 256;
// Written by Guard and UnguardSharedMapping and read by the handler; a start of 1 marks a slot
// that is still being filled, and lost is set only by a recovered fault.
struct GuardSlot {
  std::atomic<uintptr_t> start{0};
  std::atomic<size_t> size{0};
  std::atomic<bool> lost{false};
};
GuardSlot g_guard[kGuardSlots];
// Filled by sigaction with the handler that was in place before ours, so that faults outside
// guarded ranges can be passed on to it.
struct sigaction g_previous_bus {};

void OnBusError(int sig, siginfo_t* info, void* context) {
  if (RecoverSharedMemoryFault(info ? info->si_addr : nullptr)) return;
  // Not ours: whoever handled the signal before us (the crash handler, say), else the default.
  if ((g_previous_bus.sa_flags & SA_SIGINFO) && g_previous_bus.sa_sigaction) {
    g_previous_bus.sa_sigaction(sig, info, context);
    return;
  }
  // A plain handler is called unless the old disposition was default or ignore; in those cases the
  // default is restored and the signal is raised again, so the process ends as it would have
  // without this handler.
  if (g_previous_bus.sa_handler != SIG_DFL && g_previous_bus.sa_handler != SIG_IGN && g_previous_bus.sa_handler) {
    g_previous_bus.sa_handler(sig);
    return;
  }
  ::signal(SIGBUS, SIG_DFL);
  ::raise(SIGBUS);
}

void InstallBusGuard() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnBusError;
    // SA_ONSTACK runs the handler on the thread's alternate signal stack when it has one;
    // SA_NODEFER leaves SIGBUS unblocked while the handler runs.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_previous_bus);
  });
}

int Guard(void* data, size_t size) {
  InstallBusGuard();
  for (int i = 0; i < kGuardSlots; ++i) {
    uintptr_t expected = 0;
    // Taken with a start of 1 (matches no access) until its size is in place.
    if (!g_guard[i].start.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
    g_guard[i].size.store(size, std::memory_order_relaxed);
    g_guard[i].lost.store(false, std::memory_order_relaxed);
    // A release store: a handler that reads this start with acquire also sees the size and lost
    // flag stored above.
    g_guard[i].start.store(reinterpret_cast<uintptr_t>(data), std::memory_order_release);
    return i;
  }
  return -1;  // more mappings than slots: this one goes unguarded
}

}  // namespace

bool RecoverSharedMemoryFault(void* address) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  // A null address (no siginfo) cannot be matched to any slot.
  if (a == 0) return false;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (GuardSlot& slot : g_guard) {
    const uintptr_t start = slot.start.load(std::memory_order_acquire);
    const size_t size = slot.size.load(std::memory_order_acquire);
    // A start of 0 is a free slot and 1 is a slot still being filled; a fault matches when it lies
    // in [start, start+size).
    if (start <= 1 || a < start || a >= start + size) continue;
    // Example with 4096-byte pages: start 0x10000 and size 10000 round the end up to 0x13000; a
    // fault at 0x11234 gives from = 0x11000, so 8192 bytes are replaced.
    const uintptr_t from = a & ~(page - 1);
    const uintptr_t end = (start + size + page - 1) & ~(page - 1);
    // MAP_FIXED replaces the shared pages in place, so when the handler returns the retried access
    // finds readable zero bytes.
    void* r = ::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ | PROT_WRITE,
                     MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // If the overlay fails, the fault is reported as not ours and OnBusError hands it on.
    if (r == MAP_FAILED) return false;
    slot.lost.store(true, std::memory_order_release);
    return true;
  }
  return false;
}

int GuardSharedMapping(void* data, size_t size) { return Guard(data, size); }

void UnguardSharedMapping(int slot) {
  if (slot >= 0 && slot < kGuardSlots) g_guard[slot].start.store(0, std::memory_order_release);
}

bool SharedMappingLost(int slot) {
  return slot >= 0 && slot < kGuardSlots && g_guard[slot].lost.load(std::memory_order_acquire);
}

bool SharedMemory::lost() const { return SharedMappingLost(guard_slot_); }

std::unique_ptr<SharedMemory> SharedMemory::Open(ObjectNamespace ns, std::string_view name, size_t size, int* error,
                                                 const char** step) {
  bool created = false;
  int fd = OpenSharedFile(PosixObjectName(ns, name), size, &created);
  if (fd < 0) {
    if (error) *error = errno;
    if (step) *step = "open";
    return nullptr;
  }
  return Map(fd, size, created, error, step);
}

std::unique_ptr<SharedMemory> SharedMemory::OpenExisting(ObjectNamespace ns, std::string_view name, size_t size) {
  std::string posix = PosixObjectName(ns, name);
  int fd = ::shm_open(posix.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  struct stat st {};
  // A refused object, a failed fstat or a file shorter than `size` all give nullptr; the length
  // check keeps the new mapping inside the file as it is now.
  if (!CheckSharedOwner(fd, posix) || ::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < size) {
    ::close(fd);
    return nullptr;
  }
  return Map(fd, size, false, nullptr, nullptr);
}

bool SharedMemory::Remove(ObjectNamespace ns, std::string_view name) {
  return ::shm_unlink(PosixObjectName(ns, name).c_str()) == 0;
}

SharedMemory::~SharedMemory() {
  if (!data_) return;
  // Unguarded before unmapped: the address range may be reused by the next mapping.
  UnguardSharedMapping(guard_slot_);
  ::munmap(data_, size_);
}

std::unique_ptr<SharedMemory> SharedMemory::Map(int fd, size_t size, bool created, int* error, const char** step) {
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // errno is read before close, which may change it; the mapping stays valid after the descriptor
  // is closed.
  int err = errno;
  ::close(fd);
  if (mem == MAP_FAILED) {
    if (error) *error = err;
    if (step) *step = "map";
    return nullptr;
  }
  std::unique_ptr<SharedMemory> shm(new SharedMemory());
  shm->data_ = static_cast<uint8_t*>(mem);
  shm->size_ = size;
  shm->created_ = created;
  // When all 256 slots are taken the mapping is left unguarded with slot -1, and lost() then
  // always returns false.
  shm->guard_slot_ = Guard(shm->data_, size);
  return shm;
}

}  // namespace platform
