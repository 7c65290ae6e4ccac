/*
 * Queues desktop notifications and sends them one at a time on a background task. Show appends
 * under the lock and starts the task only when none is sending. Send drains the queue, and Drain
 * waits until it is idle. Notification setup is tried once, on the first toast, and its result
 * applies to every later toast.
 */
#include "installer/services/toast.h"

#include <fmt/format.h>

#include "base/current.h"
#include "base/logger.h"
#include "platform/desktop_notifications.h"

namespace installer {

void Toasts::Show(std::string title, std::string text) {
  std::lock_guard lk(mu_);
  queue_.emplace_back(std::move(title), std::move(text));
  if (sending_) return;
  // A zero from Start is taken as refusal: the queue is cleared and sending_ stays false.
  sending_ = tasks_.Start("toast", [this](std::stop_token stop) { Send(stop); }) != 0;
  if (!sending_) {
    queue_.clear();
    KLOG("toast dropped: the run is ending");
  }
}

bool Toasts::Drain(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // True when sending went idle within the time-out; false leaves the task running.
  return idle_.wait_for(lk, timeout, [this] { return !sending_; });
}

// Sends what is queued, one toast after another, and ends when the queue is empty. A stop
// does not cut a toast short: each call is bounded by the service's time-out.
void Toasts::Send(std::stop_token) {
  for (;;) {
    std::pair<std::string, std::string> toast;
    {
      std::lock_guard lk(mu_);
      if (queue_.empty()) {
        sending_ = false;
        // sending_ is cleared under the same lock that Show takes, so a toast queued after this
        // point starts a new task instead of being stranded.
        idle_.notify_all();
        return;
      }
      toast = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!asked_) {
      asked_ = true;
      platform::notifications::Status s = platform::notifications::Init(fmt::format("{}安装器", "MarovinZebmart"));
      if (s.bus.empty()) KLOG("toast: no session bus of the desktop user: {}", s.message);
      else KLOG("toast: bus {}; server information: {}", s.bus, s.message);
      ready_ = s.ok;
    }
    if (!ready_) {
      KLOG("toast initialize fail");
      continue;
    }
    platform::notifications::Status s = platform::notifications::Show(toast.first, toast.second);
    if (s.ok) {
      KLOG("toast shown on {}: {}", s.bus, s.message);
    } else {
      KLOG("notification refused: {}", s.message);
      KLOG("showToast fail");
    }
  }
}

void ShowToast(const std::string& title, const std::string& text) {
  if (Toasts* toasts = base::Current<Toasts>::Get()) {
    toasts->Show(title, text);
    return;
  }
  KLOG("toast dropped: no process to send it");
}

std::string InstallTipTitle() { return fmt::format("{}开始下载", "MarovinZebmart"); }
std::string InstallTipText() { return fmt::format("{}将为您在电脑上启动手机软件，请稍候", "MarovinZebmart"); }

}  // namespace installer
