// SdkWindow: the compact front end of a run that another application (the SDK host) started
// to get one of its apps running. It asks to install (or run) the app, shows the app's name
// and icon from the app-detail service, installs the runtime, and then follows the store's
// app states until the app is installed.
//
// Threading: as InstallUI. The app details and the icon are fetched on a background task
// once the first frame is drawn (the window never waits for the service) and handed to the
// UI thread by a message; everything else runs on the UI thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "installer/ui/install_ui.h"
#include "localdb/service_fetchers.h"
#include "net/http_response.h"

namespace installer {

// Where the SDK window gets the app's details and icon; DefaultSdkAppSource uses the
// app-detail service (FetchAppDetail) and CurlDownload. Called on a background task.
struct SdkAppSource {
  std::function<std::optional<data::AppDetail>(const std::string& app_id)> fetch_detail;
  std::function<net::HttpResponse(const std::string& url, const std::filesystem::path& to)> download;
};
SdkAppSource DefaultSdkAppSource();

class SdkWindow : public InstallUI {
 public:
  explicit SdkWindow(WindowServices services = DefaultWindowServices(), SdkAppSource apps = DefaultSdkAppSource());
  ~SdkWindow() override;

  std::string WindowClassName() const override { return "kelvane_install_sdk"; }
  std::string LayoutName() const override { return "kelvan_install_sdk_ui.xml"; }

  // Open, then the modal loop until the window closes.
  void Exec() override;
  // Exec in two steps, for callers that act on the window before its loop (tests): Open
  // creates the window, shows the first card and, with auto-start, starts the install
  // (false when the window cannot be built); RunModal brings it to the front and runs it.
  bool Open();
  int RunModal();

  void HandleInstallState(const InstallStateRecord& record) override;
  void HandleAppState(const AppStateRecord& record) override;

  // The downloaded app icon; empty when there is none (the packaged picture stays).
  const std::filesystem::path& app_icon_path() const { return app_icon_path_; }
  // Whether the app details have come and been applied (or none are fetched for this app).
  bool app_details_settled() const { return app_details_settled_; }

 protected:
  void OnLayoutReady() override;
  void SetMainButtonState(bool enabled) override;
  void HandleWindowMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled) override;
  void OnControlNotify(const skinui::Notification& n) override;

 private:
  struct IconShare;
  void ApplyAppIcon();
  void OnInstall();
  void Complete(bool pull_up_store);
  void PullUpStore();

  static constexpr int kWidth = 606;
  static constexpr int kHeight = 412;
  skinui::Label* title_label_ = nullptr;
  skinui::Label* content_label_ = nullptr;
  skinui::Label* app_label_ = nullptr;
  skinui::Label* app_name_label_ = nullptr;
  skinui::Button* cancel_btn_ = nullptr;
  std::filesystem::path app_icon_path_;
  std::shared_ptr<IconShare> icon_;
  bool app_details_settled_ = false;
  bool download_progress_seen_ = false;
};

inline constexpr uint32_t kMsgAppIconReady = skinui::kMsgUser + 22;  // the app details were fetched

// The SDK-host app whose icon may be fetched: a package name of letters, digits, '.', '_'
// and '-' that is not "." or ".." (it names a file), and not one of the SDK's own install
// ids ("com.pczebsdk.install.*").
bool IsIconAppId(const std::string& app_id);

}  // namespace installer
