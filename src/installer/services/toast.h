// Desktop notifications of the installer ("toasts"), shown to the desktop user on their own
// session bus. The application is named "MarovinZebmart安装器"; the service is asked once
// per process and a failed set-up is remembered, so later toasts only log "toast initialize
// fail". Failures are logged, never returned. The process object owns the one Toasts; the
// toasts go out one after another on a background task of the run, so ShowToast returns at
// once on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "base/task_runner.h"

namespace installer {

class Toasts {
 public:
  explicit Toasts(base::TaskRunner& tasks) : tasks_(tasks) {}
  Toasts(const Toasts&) = delete;
  Toasts& operator=(const Toasts&) = delete;

  // Queues one toast; starts the sending task when none runs. Dropped (and logged) once the
  // run's tasks are stopping.
  void Show(std::string title, std::string text);
  // Waits until every toast queued so far was answered or failed, at most `timeout`.
  // False on time-out.
  bool Drain(std::chrono::milliseconds timeout);

 private:
  void Send(std::stop_token stop);

  base::TaskRunner& tasks_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::pair<std::string, std::string>> queue_;  // under mu_
  bool sending_ = false;                                   // under mu_: the task runs
  bool asked_ = false;    // the service was asked (sending task only)
  bool ready_ = false;    // and it answered (sending task only)
};

// The current process's toasts (the process object's); logs and drops the toast without one.
void ShowToast(const std::string& title, const std::string& text);

// The install tip shown when a run starts with "show-install-tips".
std::string InstallTipTitle();  // "MarovinZebmart开始下载"
std::string InstallTipText();   // "MarovinZebmart将为您在电脑上启动手机软件，请稍候"

}  // namespace installer
