// A named place where processes wait for a change of the channel's shared state (a free slot,
// a new message, a new receiver) and are woken by the process that made it. A waiter W is a
// mutex "_waiter_lock_W" and a condition "_waiter_cond_W"; the condition C is a semaphore
// "_cond_sem_C", a mutex "_cond_lock_C" and a shared waiter count "_cond_shm_C".
// A waiter sleeps only after it has registered and re-checked its predicate, and a waker
// publishes before it reads the count, so no wake-up is lost; a count taken by another
// waiter delays a wait by at most one short slice. Wait and WakeAll may be called
// from any thread; Quit from any thread makes this process's waits on the waiter return.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shared_memory.h"
#include "platform/shared_objects.h"
#include "platform/shared_mutex.h"
#include "platform/shared_semaphore.h"

namespace ipc {

class Waiter {
 public:
  // nullptr when an object cannot be opened ("fail open waiter: name is empty!" for "").
  static std::unique_ptr<Waiter> Open(bool global, std::string_view name);
  // Adds the POSIX names of the waiter's objects to `members` (its channel's group).
  static void AddMembers(bool global, std::string_view name, platform::ObjectGroup::Members* members);

  // Sleeps until woken, `timeout_ms` passes or Quit, unless `ready` is already true once
  // this waiter is registered. Returns false on time-out or quit.
  bool Wait(const std::function<bool()>& ready, uint32_t timeout_ms);
  // Wakes every process that waits here. Cheap when nobody waits.
  void WakeAll();
  void Quit();
  void ClearQuit() { quit_.store(false, std::memory_order_release); }
  bool quitting() const { return quit_.load(std::memory_order_acquire); }

 private:
  enum class SliceResult { kWoken, kTimeout, kQuit };
  static constexpr int64_t kSliceMs = 20;

  Waiter() = default;
  SliceResult WaitSlice(const std::function<bool()>& ready, uint32_t timeout_ms);
  std::atomic_ref<int32_t> Count() const;

  std::unique_ptr<platform::SharedMutex> lock_;
  std::unique_ptr<platform::SharedSemaphore> sem_;
  std::unique_ptr<platform::SharedMutex> cond_lock_;
  std::unique_ptr<platform::SharedMemory> count_;
  std::atomic<bool> quit_{false};
};

}  // namespace ipc
