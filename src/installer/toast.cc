/*
 * Shows desktop notifications: the first call in the process sets up the notification service once
 * and remembers whether that worked, and later calls show a toast only if it did. Every failure is
 * logged rather than returned.
 */
#include "installer/toast.h"

#include <mutex>

#include <fmt/format.h>

#include "base/logger.h"
#include "platform/desktop_notifications.h"

namespace installer {
namespace {

std::once_flag g_toast_once;
bool g_toast_ready = false;  // written once under g_toast_once

}  // namespace

void ShowToast(const std::string& title, const std::string& text) {
  // call_once makes any concurrent first callers wait for this one setup, so g_toast_ready is
  // written before any of them reads it.
  std::call_once(g_toast_once, [] {
    const std::string app_name = fmt::format("{}安装器", "MarovinZebmart");
    platform::notifications::Status s = platform::notifications::Init(app_name);
    if (!s.ok) KLOG("toast service unavailable: {}", s.message);
    g_toast_ready = s.ok;
  });
  if (!g_toast_ready) {
    KLOG("toast initialize fail");
    return;
  }
  platform::notifications::Status s = platform::notifications::Show(title, text);
  if (!s.ok) {
    KLOG("notification refused: {}", s.message);
    KLOG("showToast fail");
  }
}

std::string InstallTipTitle() { return fmt::format("{}开始下载", "MarovinZebmart"); }
std::string InstallTipText() { return fmt::format("{}将为您在电脑上启动手机软件，请稍候", "MarovinZebmart"); }

}  // namespace installer
