#include "base/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace {
using base::TaskRunner;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A gate a task can wait at whatever its stop token says; opened by the test.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

// Sleeps in small steps until asked to stop.
void UntilStopped(std::stop_token stop) {
  while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
}

TEST(TaskRunner, StopReachesEveryTaskAndJoinAllJoinsThem) {
  TaskRunner runner;
  std::atomic<int> ended{0};
  for (const char* name : {"a", "b", "c"})
    ASSERT_NE(runner.Start(name, [&](std::stop_token stop) { UntilStopped(stop); ++ended; }), 0u);
  EXPECT_EQ(runner.Running().size(), 3u);
  runner.RequestStop();
  EXPECT_TRUE(runner.JoinAll(2s).empty());
  EXPECT_EQ(ended, 3);
  EXPECT_TRUE(runner.Running().empty());
}

TEST(TaskRunner, ATaskThatIgnoresStopIsNamedAfterTheDeadline) {
  TaskRunner runner;
  Gate gate;
  runner.Start("polite", UntilStopped);
  runner.Start("stubborn", [opened = gate.opened](std::stop_token) { opened.wait(); });
  runner.RequestStop();
  const auto t0 = Clock::now();
  EXPECT_EQ(runner.JoinAll(300ms), std::vector<std::string>{"stubborn"});
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);
  gate.open.set_value();
  EXPECT_TRUE(runner.JoinAll(2s).empty()) << "ends once its gate opens";
}

TEST(TaskRunner, NoTaskStartsOnceStopWasRequested) {
  TaskRunner runner;
  runner.RequestStop();
  std::atomic<bool> ran{false};
  EXPECT_EQ(runner.Start("late", [&](std::stop_token) { ran = true; }), 0u);
  EXPECT_TRUE(runner.stopping());
  EXPECT_TRUE(runner.JoinAll(100ms).empty());
  EXPECT_FALSE(ran);
}

TEST(TaskRunner, AThrowingTaskEndsAloneAndItsErrorIsKept) {
  TaskRunner runner;
  runner.Start("thrower", [](std::stop_token) { throw std::runtime_error("disk gone"); });
  runner.Start("odd thrower", [](std::stop_token) { throw 7; });
  std::atomic<bool> other_ended{false};
  runner.Start("other", [&](std::stop_token stop) { UntilStopped(stop); other_ended = true; });
  // The throwers end by themselves; the other task is still running.
  auto deadline = Clock::now() + 2s;
  while (runner.Failures().size() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(runner.Failures().size(), 2u);
  EXPECT_EQ(runner.Running(), std::vector<std::string>{"other"});
  runner.RequestStop();
  EXPECT_TRUE(runner.JoinAll(2s).empty());
  EXPECT_TRUE(other_ended);
  auto failures = runner.Failures();
  std::sort(failures.begin(), failures.end(), [](auto& a, auto& b) { return a.task < b.task; });
  EXPECT_EQ(failures[0].task, "odd thrower");
  EXPECT_EQ(failures[0].what, "unknown exception");
  EXPECT_EQ(failures[1].task, "thrower");
  EXPECT_EQ(failures[1].what, "disk gone");
}

TEST(TaskRunner, WaitJoinsOneTaskOrTimesOut) {
  TaskRunner runner;
  Gate gate;
  auto id = runner.Start("gated", [opened = gate.opened](std::stop_token) { opened.wait(); });
  EXPECT_FALSE(runner.Wait(id, 50ms));
  EXPECT_EQ(runner.Running(), std::vector<std::string>{"gated"});
  gate.open.set_value();
  EXPECT_TRUE(runner.Wait(id, 2s));
  EXPECT_TRUE(runner.Running().empty());
  EXPECT_FALSE(runner.Wait(id, 10ms)) << "already joined";
  EXPECT_FALSE(runner.Wait(12345, 10ms));
}

// A released task outlives its runner; what it holds stays alive until it ends, and the
// runner's end does not wait for it.
TEST(TaskRunner, AReleasedTaskOutlivesTheRunnerOnWhatItOwns) {
  Gate gate;
  std::weak_ptr<std::string> watch;
  std::atomic<bool> read_ok{false};
  {
    TaskRunner runner;
    auto owned = std::make_shared<std::string>("install task");
    watch = owned;
    auto id = runner.Start("install", [owned, opened = gate.opened, &read_ok](std::stop_token stop) {
      opened.wait();
      read_ok = stop.stop_requested() && *owned == "install task";
    });
    owned.reset();
    ASSERT_TRUE(runner.Release(id));
    EXPECT_FALSE(runner.Release(id)) << "released once";
    runner.RequestStop();
    const auto t0 = Clock::now();
    EXPECT_EQ(runner.JoinAll(2s), std::vector<std::string>{"install"}) << "named, not waited for";
    EXPECT_LT(Clock::now() - t0, 1s);
  }  // the runner is gone; the task still runs
  EXPECT_FALSE(watch.expired());
  gate.open.set_value();
  auto deadline = Clock::now() + 5s;
  while (!watch.expired() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired()) << "the task dropped what it owned when it ended";
  EXPECT_TRUE(read_ok);
}

}  // namespace
