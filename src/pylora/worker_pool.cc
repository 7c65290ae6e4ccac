/*
 * Runs submitted jobs on a fixed set of threads sharing one queue and one condition variable. Stop
 * drops queued jobs and joins the threads once their current job ends.
 */
#include "pylora/worker_pool.h"

namespace pylora {

int WorkerPool::DefaultSize() {
  unsigned n = std::thread::hardware_concurrency();
  // Example: 8 reported threads gives 4, 3 gives 3, and 0 (unknown) gives 2.
  if (n > 3) return 4;
  if (n < 3) return 2;
  return 3;
}

void WorkerPool::Start(int threads) {
  std::lock_guard lock(mu_);
  if (!threads_.empty()) return;
  stopping_ = false;
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

void WorkerPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    // Jobs submitted after Stop are dropped without notice.
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    jobs_.clear();
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void WorkerPool::Loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // A worker exits on stopping even when jobs are still queued.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace pylora
