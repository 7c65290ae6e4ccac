// Background tasks of one owner: each task is a named thread started here, told to stop
// through its stop token, and joined by JoinAll with a deadline, which names the tasks that
// did not end in time. A task that throws ends there; its error is kept (Failures), it never
// takes the process down.
// Every method is safe from any thread. The owner calls RequestStop and JoinAll before it
// destroys the runner. A task that has not ended by then, or that was let go (Release), runs
// on without an owner until the process ends, so its body must hold shared ownership of
// whatever it uses; the runner's own bookkeeping is shared with it for that reason.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace base {

class TaskRunner {
 public:
  using Body = std::function<void(std::stop_token stop)>;
  using TaskId = uint64_t;  // 0: no task

  struct Failure {
    std::string task;
    std::string what;
  };

  TaskRunner() = default;
  // Asks every task to stop, waits up to kDestroyDeadline for them, and lets any task still
  // running go on without an owner (its thread is detached; the process end stops it).
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  static constexpr std::chrono::milliseconds kDestroyDeadline{5000};

  // Runs `body` on a new thread. Returns 0, without running it, once RequestStop was called
  // or when no thread can be made.
  TaskId Start(std::string name, Body body);

  // Sets every task's stop token; tasks started afterwards are refused.
  void RequestStop();
  bool stopping() const;

  // Waits until task `id` has ended, at most `timeout`; joins it when it did. False on
  // time-out (the task stays owned) or for an unknown id.
  bool Wait(TaskId id, std::chrono::milliseconds timeout);

  // Waits until every task has ended or `deadline` passed, joining those that ended; does
  // not wait for released tasks. Returns the names of the tasks still running, released
  // ones included (empty: all joined).
  std::vector<std::string> JoinAll(std::chrono::milliseconds deadline);

  // Lets task `id` run on without waiting for it: its thread is detached, it still gets the
  // stop request, and JoinAll and Running keep naming it until it ends. False for an
  // unknown id or a task that already ended (then it is joined instead).
  bool Release(TaskId id);

  // Names of the tasks running now, in start order.
  std::vector<std::string> Running() const;
  // Tasks that ended by an exception.
  std::vector<Failure> Failures() const;

 private:
  struct Task {
    TaskId id = 0;
    std::string name;
    bool done = false;      // the body returned or threw
    bool released = false;  // the thread was detached
    std::thread thread;
  };
  // Shared with every task's thread, so a task that outlives the runner can still finish.
  struct State {
    std::mutex mu;
    std::condition_variable done_cv;
    std::stop_source stop;
    bool stopping = false;
    TaskId next_id = 1;
    std::vector<std::unique_ptr<Task>> tasks;
    std::vector<Failure> failures;
  };
  static void Finish(State& state, TaskId id, const std::string* error);
  // Joins and forgets the tasks that ended. REQUIRES: state_->mu held.
  void ReapLocked();

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace base
