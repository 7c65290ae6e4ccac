#include "ipc/waiter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "ipc/channel_layout.h"
#include "ipc/shared_objects.h"

namespace ipc {

namespace {
std::string CondName(std::string_view waiter) { return "_waiter_cond_" + std::string(waiter); }
}  // namespace

std::unique_ptr<Waiter> Waiter::Open(bool global, std::string_view name) {
  if (name.empty()) {
    std::fprintf(stderr, "fail open waiter: name is empty!\n");
    return nullptr;
  }
  std::string cond = CondName(name);
  std::unique_ptr<Waiter> w(new Waiter());
  w->lock_ = OpenMutex(global, "_waiter_lock_" + std::string(name));
  w->sem_ = OpenSemaphore(global, "_cond_sem_" + cond);
  w->cond_lock_ = OpenMutex(global, "_cond_lock_" + cond);
  w->count_ = OpenSharedMemory(global, "_cond_shm_" + cond, sizeof(int32_t));
  if (!w->lock_ || !w->sem_ || !w->cond_lock_ || !w->count_) return nullptr;
  return w;
}

void Waiter::AddMembers(bool global, std::string_view name, platform::ObjectGroup::Members* members) {
  std::string cond = CondName(name);
  auto ns = NamespaceOf(global);
  members->files.push_back(platform::SharedMutex::FileName(ns, "_waiter_lock_" + std::string(name)));
  members->files.push_back(platform::SharedSemaphore::FileName(ns, "_cond_sem_" + cond));
  members->files.push_back(platform::SharedMutex::FileName(ns, "_cond_lock_" + cond));
  members->files.push_back(platform::SharedMemory::FileName(ns, layout::ShmName(global, "_cond_shm_" + cond)));
}

std::atomic_ref<int32_t> Waiter::Count() const {
  return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(count_->data()));
}

bool Waiter::Wait(const std::function<bool()>& ready, uint32_t timeout_ms) {
  // The semaphore's counts are not addressed to a waiter: a process that registers right
  // after a wake can take the count meant for an earlier one. Sleeping in short slices and
  // re-checking bounds what such a theft costs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    switch (WaitSlice(ready, static_cast<uint32_t>(std::min<int64_t>(left.count(), kSliceMs)))) {
      case SliceResult::kWoken:
        return true;
      case SliceResult::kQuit:
        return false;
      case SliceResult::kTimeout:
        if (ready && ready()) return true;
        break;
    }
  }
}

Waiter::SliceResult Waiter::WaitSlice(const std::function<bool()>& ready, uint32_t timeout_ms) {
  if (quitting()) return SliceResult::kQuit;
  if (!LockMutex(*lock_)) return SliceResult::kQuit;
  // Register as a waiter of the condition.
  if (!LockMutex(*cond_lock_)) {
    UnlockMutex(*lock_);
    return SliceResult::kQuit;
  }
  // A read-modify-write, as in WakeAll: the two are ordered on the count, so either the
  // waker reads our registration, or we read its release and see the change it announced.
  int32_t n = Count().load(std::memory_order_relaxed);
  while (!Count().compare_exchange_weak(n, n < 0 ? 1 : n + 1, std::memory_order_acq_rel)) {
  }
  UnlockMutex(*cond_lock_);
  bool skip = quitting() || (ready && ready());
  UnlockMutex(*lock_);

  platform::SharedSemaphore::WaitResult r = platform::SharedSemaphore::WaitResult::kSignaled;
  if (!skip) r = sem_->Wait(timeout_ms);
  if (skip || r != platform::SharedSemaphore::WaitResult::kSignaled) {
    // Not woken through the semaphore: take back the registration. A wake that raced with
    // this leaves one spare count in the semaphore, which only causes an early return later.
    if (LockMutex(*cond_lock_)) {
      Count().fetch_sub(1, std::memory_order_relaxed);
      UnlockMutex(*cond_lock_);
    }
  }
  if (quitting()) return SliceResult::kQuit;
  if (skip || r == platform::SharedSemaphore::WaitResult::kSignaled) return SliceResult::kWoken;
  return r == platform::SharedSemaphore::WaitResult::kTimeout ? SliceResult::kTimeout : SliceResult::kQuit;
}

void Waiter::WakeAll() {
  if (Count().fetch_add(0, std::memory_order_acq_rel) <= 0) return;
  if (LockMutex(*lock_)) UnlockMutex(*lock_);
  if (!LockMutex(*cond_lock_)) return;
  int32_t n = Count().load(std::memory_order_relaxed);
  if (n >= 1) {
    int err = 0;
    if (!sem_->Post(static_cast<unsigned>(n), &err))
      std::fprintf(stderr, "fail ReleaseSemaphore[%lu]\n", static_cast<unsigned long>(err));
    Count().store(0, std::memory_order_relaxed);
  }
  UnlockMutex(*cond_lock_);
}

void Waiter::Quit() {
  quit_.store(true, std::memory_order_release);
  // A thread of ours that has registered is counted, so this reaches it; one that has not
  // yet registered sees the flag right after registering.
  WakeAll();
}

}  // namespace ipc
