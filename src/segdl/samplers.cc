/*
 * Each handler's constructor starts a thread that sleeps on finish->WaitFor and calls its functor
 * every time the wait times out without the event set; the destructor joins that thread.
 */
#include "segdl/samplers.h"

#include <chrono>

namespace segdl {

ProgressHandler::ProgressHandler(ProgressFunctor functor, FinishEvent* finish, std::shared_ptr<SliceManager> manager) {
  thread_ = std::thread([functor = std::move(functor), finish, manager = std::move(manager)] {
    // The total is read once when the thread starts, so later changes to file_size are not
    // reported.
    const int64_t total = manager->file_size();
    while (!finish->WaitFor(std::chrono::milliseconds(500))) functor(total, manager->DownloadedBytes());
  });
}

ProgressHandler::~ProgressHandler() {
  if (thread_.joinable()) thread_.join();
}

SpeedHandler::SpeedHandler(SpeedFunctor functor, FinishEvent* finish, std::shared_ptr<SliceManager> manager) {
  // The baseline is taken before the thread starts, so the first sample counts the bytes received
  // since construction.
  int64_t previous = manager->DownloadedBytes();
  thread_ = std::thread([functor = std::move(functor), finish, manager = std::move(manager), previous]() mutable {
    while (!finish->WaitFor(std::chrono::milliseconds(1000))) {
      int64_t sum = manager->DownloadedBytes();
      // When the total drops because bytes were discarded, that second goes unreported and the
      // higher old baseline stays until the total passes it again.
      if (sum >= previous) {
        functor(sum - previous);
        previous = sum;
      }
    }
  });
}

SpeedHandler::~SpeedHandler() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace segdl
