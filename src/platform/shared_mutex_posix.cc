/*
 * Builds a process-shared robust pthread mutex inside a 64-byte shared-memory block and lets one
 * opener initialise it. Open maps the block and then runs a claim protocol on the leading state
 * word. An opener swaps a zero, or the id of a dead process, for its own id, initialises the mutex
 * and publishes kReady. Other openers poll until kReady appears. Lock and Unlock act on the mutex
 * in place, so the SharedMemory mapping must outlive every call.
 */
#include "platform/shared_mutex.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <thread>

namespace platform {

namespace {

// The block: a state word, then the mutex. The state word tells openers whether the mutex
// is ready, or which process is setting it up (so that a creator that died half-way is
// replaced rather than waited for).
struct Cell {
  // Holds kFresh (0) in a newly created, zero-filled block, the id of the process that is
  // initialising the mutex, or kReady once the mutex can be locked.
  uint32_t state;
  uint32_t reserved;
  pthread_mutex_t mutex;
};
constexpr size_t kCellSize = 64;
static_assert(sizeof(Cell) <= kCellSize);
constexpr uint32_t kFresh = 0;
constexpr uint32_t kReady = 0xFFFFFFFFu;

bool InitMutex(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 && pthread_mutex_init(m, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

// Signal 0 only tests whether the process exists. ESRCH means it is gone, while EPERM (it exists
// under another user) counts as alive; pid 0 is never treated as gone.
bool ProcessGone(uint32_t pid) { return pid != 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

std::unique_ptr<SharedMutex> SharedMutex::Open(ObjectNamespace ns, std::string_view name, int* error) {
  auto shm = SharedMemory::Open(ns, name, kCellSize, error);
  if (!shm) return nullptr;
  Cell* cell = reinterpret_cast<Cell*>(shm->data());
  std::atomic_ref<uint32_t> state(cell->state);
  const uint32_t me = static_cast<uint32_t>(::getpid());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    uint32_t s = state.load(std::memory_order_acquire);
    if (s == kReady) break;
    // The compare-exchange lets only one opener win the claim; a loser's s is reloaded on the next
    // pass and it keeps waiting.
    if ((s == kFresh || ProcessGone(s)) && state.compare_exchange_strong(s, me, std::memory_order_acq_rel)) {
      if (!InitMutex(&cell->mutex)) {
        // The state goes back to kFresh so that the next opener attempts the initialisation
        // itself.
        state.store(kFresh, std::memory_order_release);
        if (error) *error = EINVAL;
        return nullptr;
      }
      state.store(kReady, std::memory_order_release);
      break;
    }
    // An opener waits for a live initialiser for at most ten seconds, polling every 100
    // microseconds, and then fails with ETIMEDOUT.
    if (std::chrono::steady_clock::now() > deadline) {
      if (error) *error = ETIMEDOUT;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  std::unique_ptr<SharedMutex> m(new SharedMutex());
  m->shm_ = std::move(shm);
  return m;
}

bool SharedMutex::Remove(ObjectNamespace ns, std::string_view name) { return SharedMemory::Remove(ns, name); }

SharedMutex::~SharedMutex() = default;

SharedMutex::LockResult SharedMutex::Lock(int* error) {
  pthread_mutex_t* m = &reinterpret_cast<Cell*>(shm_->data())->mutex;
  int rc = pthread_mutex_lock(m);
  if (rc == 0) return LockResult::kAcquired;
  if (rc == EOWNERDEAD) {
    // After EOWNERDEAD this thread owns the mutex; marking it consistent keeps it usable once this
    // owner unlocks it.
    pthread_mutex_consistent(m);
    return LockResult::kAbandoned;
  }
  if (error) *error = rc;
  return LockResult::kError;
}

bool SharedMutex::Unlock(int* error) {
  int rc = pthread_mutex_unlock(&reinterpret_cast<Cell*>(shm_->data())->mutex);
  if (rc != 0 && error) *error = rc;
  return rc == 0;
}

}  // namespace platform
