// Handing the user over to the store: the pseudo-protocol URLs the store understands, and
// LaunchMarketEx, which delivers one URL over IPC when the store runs and listens and starts
// the store with it otherwise. Runs on the calling thread; blocks only for the IPC send and
// the process start.
#pragma once

#include <string>

namespace installer {

// Values carried by the install source: "extra_info" and "report_info" as compact JSON, and
// extra_info's "apk_channel"; empty when absent or unreadable.
std::string GetExtraInfo();
std::string GetReportInfo();
std::string GetApkChannel();
// Letters, digits and -._~ stay; every other byte becomes %XX (upper case).
std::string PercentEncode(const std::string& text);

std::string WindowActiveUrl();
std::string CallAppAutoAdaptiveEnvUrl();
std::string InstallAndNoticeDownloaderUrl();

bool LaunchMarketEx(const std::string& protocol_string);

// The pull-up after a completed run: the caller's URL, else (app-install variant) the
// adaptive-environment URL, else the window-activation URL. Reports installer_launch_store.
bool PullUpStore(bool app_install_variant = false);

}  // namespace installer
