/*
 * Runs each task on its own thread, which holds the runner's State through a shared_ptr, so Finish
 * can mark the task done and record its exception even after the runner is gone. Every method
 * works under State's mutex. Ended tasks are joined and dropped lazily by ReapLocked on the next
 * Start, Wait, Release or JoinAll. Stopping goes through one stop_source whose token each task
 * receives when it starts.
 */
#include "base/task_runner.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <vector>

namespace base {

TaskRunner::~TaskRunner() {
  // Stop is requested before the wait, so tasks that watch their token can end within
  // kDestroyDeadline.
  RequestStop();
  JoinAll(kDestroyDeadline);
  // Past the deadline, what still runs is let go the way Release lets a task go: the thread
  // keeps `state_` alive through its own reference and ends with the process.
  std::vector<TaskId> running;
  {
    std::lock_guard lk(state_->mu);
    for (auto& t : state_->tasks)
      if (t->thread.joinable()) running.push_back(t->id);
  }
  for (TaskId id : running) Release(id);
}

TaskRunner::TaskId TaskRunner::Start(std::string name, Body body) {
  std::lock_guard lk(state_->mu);
  // Checked under the same mutex RequestStop sets it under, so a racing Start is either refused or
  // already listed when stop is requested.
  if (state_->stopping) return 0;
  ReapLocked();
  auto task = std::make_unique<Task>();
  task->id = state_->next_id++;
  task->name = std::move(name);
  const TaskId id = task->id;
  try {
    // The thread captures the shared State and its id, not this, so it never touches the runner
    // object itself.
    task->thread = std::thread([state = state_, id, body = std::move(body), token = state_->stop.get_token()] {
      try {
        body(token);
        Finish(*state, id, nullptr);
      } catch (const std::exception& e) {
        const std::string what = e.what();
        Finish(*state, id, &what);
      } catch (...) {
        const std::string what = "unknown exception";
        Finish(*state, id, &what);
      }
    });
  } catch (const std::system_error&) {
    return 0;
  }
  // The task is listed while the mutex is still held, so the thread's Finish, which needs that
  // mutex, cannot look for it before it is in the list.
  state_->tasks.push_back(std::move(task));
  return id;
}

void TaskRunner::Finish(State& state, TaskId id, const std::string* error) {
  {
    std::lock_guard lk(state.mu);
    for (auto& t : state.tasks) {
      if (t->id != id) continue;
      t->done = true;
      if (error) state.failures.push_back({t->name, *error});
    }
  }
  // Notifying after unlocking wakes both Wait and JoinAll, each of which rechecks its own
  // condition.
  state.done_cv.notify_all();
}

void TaskRunner::RequestStop() {
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
  }
  state_->stop.request_stop();
}

bool TaskRunner::stopping() const {
  std::lock_guard lk(state_->mu);
  return state_->stopping;
}

void TaskRunner::ReapLocked() {
  auto& tasks = state_->tasks;
  for (auto& t : tasks)
    if (t->done && t->thread.joinable()) t->thread.join();
  // Released tasks that ended are dropped here too; their detached threads are not joinable, so
  // they need no join.
  std::erase_if(tasks, [](const std::unique_ptr<Task>& t) { return t->done; });
}

bool TaskRunner::Wait(TaskId id, std::chrono::milliseconds timeout) {
  std::unique_lock lk(state_->mu);
  auto& tasks = state_->tasks;
  auto it = std::find_if(tasks.begin(), tasks.end(), [id](const auto& t) { return t->id == id; });
  if (it == tasks.end()) return false;
  Task* task = it->get();
  if (!state_->done_cv.wait_for(lk, timeout, [task] { return task->done; })) return false;
  ReapLocked();
  return true;
}

bool TaskRunner::Release(TaskId id) {
  std::lock_guard lk(state_->mu);
  for (auto& t : state_->tasks) {
    if (t->id != id || t->done || t->released) continue;
    // The one place a task's thread leaves its owner; it keeps `state_` alive itself.
    t->thread.detach();
    t->released = true;
    return true;
  }
  ReapLocked();
  return false;
}

std::vector<std::string> TaskRunner::JoinAll(std::chrono::milliseconds deadline) {
  std::unique_lock lk(state_->mu);
  auto& tasks = state_->tasks;
  // Released tasks count as finished for the wait, but they stay listed until done, so the result
  // still names them.
  state_->done_cv.wait_for(lk, deadline, [&] {
    return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t->done || t->released; });
  });
  ReapLocked();
  std::vector<std::string> left;
  for (auto& t : tasks) left.push_back(t->name);
  return left;
}

std::vector<std::string> TaskRunner::Running() const {
  std::lock_guard lk(state_->mu);
  std::vector<std::string> names;
  for (auto& t : state_->tasks)
    if (!t->done) names.push_back(t->name);
  return names;
}

std::vector<TaskRunner::Failure> TaskRunner::Failures() const {
  std::lock_guard lk(state_->mu);
  return state_->failures;
}

}  // namespace base
