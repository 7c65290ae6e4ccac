// The progress sampler (every 500 ms) and the speed sampler (every 1000 ms) of a running
// task. Each owns one thread that sleeps on the task's finish event and reads the slice
// manager's byte total; it ends as soon as the event is set. The destructor joins the
// thread, so set the event first.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "segdl/finish_event.h"
#include "segdl/options.h"
#include "segdl/slice_manager.h"

namespace segdl {

class ProgressHandler {
 public:
  ProgressHandler(ProgressFunctor functor, FinishEvent* finish, std::shared_ptr<SliceManager> manager);
  ~ProgressHandler();
  ProgressHandler(const ProgressHandler&) = delete;
  ProgressHandler& operator=(const ProgressHandler&) = delete;

 private:
  std::thread thread_;
};

class SpeedHandler {
 public:
  SpeedHandler(SpeedFunctor functor, FinishEvent* finish, std::shared_ptr<SliceManager> manager);
  ~SpeedHandler();
  SpeedHandler(const SpeedHandler&) = delete;
  SpeedHandler& operator=(const SpeedHandler&) = delete;

 private:
  std::thread thread_;
};

}  // namespace segdl
