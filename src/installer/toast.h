// Desktop notifications of the installer ("toasts"): the application is named
// "MarovinZebmart安装器"; the notification service is set up once per process and a failed
// set-up is remembered, so later calls only log "toast initialize fail". Failures are logged,
// never returned. Safe from any thread; a call blocks while the session bus answers.
#pragma once

#include <string>

namespace installer {

void ShowToast(const std::string& title, const std::string& text);

// The install tip shown when a run starts with "show-install-tips".
std::string InstallTipTitle();  // "MarovinZebmart开始下载"
std::string InstallTipText();   // "MarovinZebmart将为您在电脑上启动手机软件，请稍候"

}  // namespace installer
