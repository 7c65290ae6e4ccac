// A manual-reset event: a flag guarded by a mutex with a condition variable. A task resets
// it when it starts and sets it when it ends or is stopped; samplers and the pause wait
// sleep on it. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace segdl {

class FinishEvent {
 public:
  void Set() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = false;
  }
  bool IsSet() const {
    std::lock_guard<std::mutex> lock(mu_);
    return set_;
  }
  // True when the event is (or becomes) set within `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = true;
};

}  // namespace segdl
