// A fixed set of threads taking jobs from one queue. Submit from any thread; Stop (from a
// thread that is not a worker) lets running jobs finish, drops queued ones and joins.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pylora {

class WorkerPool {
 public:
  // Hardware concurrency clamped to 2..4.
  static int DefaultSize();

  WorkerPool() = default;
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Start(int threads);
  void Submit(std::function<void()> job);
  void Stop();
  int size() const { return static_cast<int>(threads_.size()); }

 private:
  void Loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace pylora
