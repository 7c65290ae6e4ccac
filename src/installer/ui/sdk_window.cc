/*
 * Runs the SDK-source install window: a start card asking whether to install or run the app, then
 * an installing card whose progress line follows the installer's own states and after them the
 * store's states for the app. The constructor reads the run configuration. When the app id is fit
 * to be a file name, it schedules a background fetch of the app's icon after the first frame. That
 * task hands the file path back only through the shared IconShare record and a posted
 * kMsgAppIconReady. Open shows the start card and starts installing at once when auto start holds.
 * Complete writes the mark value, may pull up the store and create shortcuts, then exits or stays
 * to follow app states.
 */
#include "installer/ui/sdk_window.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/logger.h"
#include "base/reg_helpers.h"
#include "installer/engine/background_tasks.h"
#include "installer/run/global_config.h"
#include "installer/engine/install_result.h"
#include "installer/services/installer_events.h"
#include "installer/services/local_stores.h"
#include "installer/engine/product_locations.h"
#include "installer/ui/install_window.h"
#include "net/curl_http.h"
#include "skinui/app.h"
#include "platform/owned_files.h"

namespace installer {
namespace {

constexpr std::string_view kSdkInstallPrefix = "com.pczebsdk.install.";
constexpr const char* kSdkMarkValue = "pczeb.sdk.mark";

// App types 2 and 3 run the app. The verb shown and the engine component's name are chosen by
// this.
bool RunsApp(int32_t app_type) { return app_type == 2 || app_type == 3; }

// The store's progress text as a fraction within 0..1; anything unreadable is 0.
double ProgressFraction(const std::string& text) {
  // from_chars reads a leading number. For example, "0.42" gives 0.42, "1.7" is clamped to 1,
  // "0.5x" gives 0.5, and "abc", "nan" or "inf" give 0.
  double p = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), p);
  if (ec != std::errc() || !std::isfinite(p)) return 0;
  return std::clamp(p, 0.0, 1.0);
}

}  // namespace

bool IsIconAppId(const std::string& app_id) {
  // The id becomes the file name "<id>.png" in the resource folder. So only letters, digits, '.',
  // '_' and '-' pass, and "." and ".." are refused. For example, "com.app_1" passes and "a/b" does
  // not.
  if (app_id.empty() || app_id == "." || app_id == ".." || app_id.starts_with(kSdkInstallPrefix)) return false;
  for (char ch : app_id) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                    ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

SdkAppSource DefaultSdkAppSource() {
  return {
      .fetch_detail = [](const std::string& app_id) { return FetchAppDetail(app_id); },
      .download = [](const std::string& url, const std::filesystem::path& to) { return net::CurlDownload(url, to); },
  };
}

// The fetched icon travels through this record, shared by the window and the task that
// fetches it, so the task never touches the window object.
struct SdkWindow::IconShare {
  // Guards every field below. The task writes path, the destructor sets window_gone, and window is
  // copied once at construction.
  std::mutex mu;
  std::filesystem::path path;
  bool window_gone = false;
  skinui::WindowId window = 0;
};

namespace {

// The app's details, then its icon into the install resources; empty when there is none.
std::filesystem::path FetchAppIcon(const SdkAppSource& apps, const std::string& app_id) {
  // A missing fetcher, no detail, an empty icon URL or a missing downloader each give an empty
  // path, which the window treats as no icon.
  std::optional<data::AppDetail> detail = apps.fetch_detail ? apps.fetch_detail(app_id) : std::nullopt;
  if (!detail || detail->icon.empty() || !apps.download) return {};
  const std::filesystem::path dir = ProductLocations::Current().TempProductDir(kTempInstallResources);
  if (dir.empty()) return {};
  const std::filesystem::path path = dir / fmt::format("{}.png", app_id);
  net::HttpResponse r = apps.download(detail->icon, path);
  // Counts as failed on an HTTP code of 400 or more, a transport error, or no stamp for the
  // written file. The partial file is removed so no broken picture is left behind.
  if (r.http_code > 399 || r.error_code() != 0 || !platform::StampOf(path)) {
    KLOG("app icon download fail, http code: {}, error code: {}", r.http_code, r.error_code());
    platform::RemoveOwnNonFolder(path);
    return {};
  }
  return path;
}

}  // namespace

SdkWindow::SdkWindow(WindowServices services, SdkAppSource apps)
    : InstallUI(std::move(services)), icon_(std::make_shared<IconShare>()) {
  const GlobalConfig& c = Config();
  const bool installed = ProductLocations::Current().IsProductInstalled();
  // Starts installing without a click when the product is already installed or install mode is 1.
  auto_start_ = installed || c.install_mode == 1;
  verb_ = RunsApp(c.app_type) ? "运行" : "安装";
  display_name_ = c.display_name;
  // Scales the installer's percents on the bar. With install priority 1 (and the product not
  // installed), a 50 percent record shows as 30; otherwise it shows as 50.
  installer_share_ = installed ? 1.0 : c.install_priority == 1 ? 0.6 : 1.0;
  // The task posts to this id, never to the window object itself.
  icon_->window = id();

  const std::string& app_id = c.app_id;
  // There is no icon to fetch, so the details count as settled at once.
  if (app_id.empty() || app_id.starts_with(kSdkInstallPrefix)) {
    app_details_settled_ = true;
    return;
  }
  if (!IsIconAppId(app_id)) {
    KLOG("app id {} names no file; the packaged picture stays", app_id);
    app_details_settled_ = true;
    return;
  }
  // The service may be slow: the window shows first and takes the icon when it comes.
  AfterFirstFrame([share = icon_, apps = std::move(apps), app_id] {
    auto started = BackgroundTasks().Start("app details", [share, apps, app_id](std::stop_token) {
      std::filesystem::path path = FetchAppIcon(apps, app_id);
      std::lock_guard lk(share->mu);
      share->path = std::move(path);
      // Posting under the lock: the window cannot end (and the toolkit cannot stop) meanwhile.
      if (!share->window_gone) skinui::PostWindowMessage(share->window, kMsgAppIconReady);
    });
    if (started == 0) KLOG("app details task not started: the process is ending");
  });
}

SdkWindow::~SdkWindow() {
  // window_gone is set under the lock the task posts under. Once this returns, no icon message is
  // posted to the ended window.
  std::lock_guard lk(icon_->mu);
  icon_->window_gone = true;
}

void SdkWindow::ApplyAppIcon() {
  {
    std::lock_guard lk(icon_->mu);
    app_icon_path_ = icon_->path;
  }
  app_details_settled_ = true;
  // If the icon arrives before the layout is bound, app_label_ is still null; OnLayoutReady
  // applies the saved path instead.
  if (!app_icon_path_.empty() && app_label_) app_label_->SetBkImage(app_icon_path_.string());
}

void SdkWindow::Exec() {
  // RunModal runs only when Open created the window.
  if (Open()) RunModal();
}

bool SdkWindow::Open() {
  if (!Create({.title = ProductWindowTitle()})) {
    KLOG("sdk window not created");
    // Nothing was installed: the run must not end as a success.
    record_.SetCodeIfNone(InstallResult::kNoFrontEnd);
    return false;
  }
  SetClientSize(kWidth, kHeight);
  CenterWindow();
  // The start card's exposure is reported with auto_start_ as its automatic flag. With auto start,
  // OnInstall ends that exposure straight away.
  SetCard(kCardStart, auto_start_);
  ReportCardExposure(true, kCardStart, auto_start_);
  if (auto_start_) OnInstall();
  return true;
}

int SdkWindow::RunModal() {
  // To the front even when another program has the focus: show, raise above everything once,
  // then back among the ordinary windows.
  Show();
  SetTopmost(true);
  SetTopmost(false);
  BringToFront();
  return ShowModal();
}

void SdkWindow::OnLayoutReady() {
  InstallUI::OnLayoutReady();
  ApplyWindowIcon(*this);
  title_label_ = RequireControl<skinui::Label>(*this, "title_label");
  content_label_ = RequireControl<skinui::Label>(*this, "content_label");
  app_label_ = RequireControl<skinui::Label>(*this, "app_label");
  app_name_label_ = RequireControl<skinui::Label>(*this, "app_name_label");
  cancel_btn_ = RequireControl<skinui::Button>(*this, "cancel_btn");
  title_label_->SetText(fmt::format("是否{}【{}】", verb_, display_name_));
  content_label_->SetText(fmt::format("电脑上运行【{}】需由{}提供移动应用引擎服务", display_name_, kDefaultDisplayName));
  app_name_label_->SetText(display_name_);
  // The icon path may already be set if the icon arrived before the layout.
  if (!app_icon_path_.empty()) app_label_->SetBkImage(app_icon_path_.string());
  install_btn_->SetText(verb_);
  // Called only after every control is bound and filled.
  MarkControlsReady();
}

void SdkWindow::SetMainButtonState(bool enabled) {
  install_btn_->SetEnabled(enabled);
  if (enabled) {
    install_btn_->SetStateImages("img/sdk_confirm_btn_normal.png", "img/sdk_confirm_btn_hover.png",
                                 "img/sdk_confirm_btn_hover.png");
    install_btn_->SetTextColor(0xFFFFFFFF);
  } else {
    install_btn_->SetStateImages("img/sdk_confirm_btn_disable.png", "img/sdk_confirm_btn_disable.png",
                                 "img/sdk_confirm_btn_disable.png");
    install_btn_->SetTextColor(0xFFA9A9A9);
  }
  install_btn_->SetText(verb_);
}

void SdkWindow::HandleWindowMessage(uint32_t msg, uintptr_t wparam, intptr_t, bool& handled) {
  // Install and app state messages take their handled flag from HandleRecordMessage. The icon
  // message is always handled.
  if (msg == kMsgInstallState || msg == kMsgAppState) handled = HandleRecordMessage(msg, wparam);
  if (msg == kMsgAppIconReady) {
    ApplyAppIcon();
    handled = true;
  }
}

void SdkWindow::OnControlNotify(const skinui::Notification& n) {
  if (n.type != skinui::NotifyType::kClick || !n.sender) return;
  if (n.sender == close_btn_) {
    // The close button closes with code 1 and reports nothing, unlike cancel, which reports the
    // click and exits as a person's choice.
    Close(1);
  } else if (n.sender == authorize_option_) {
    OnAuthorizeClick();
  } else if (n.sender == cancel_btn_) {
    cancel_btn_->SetEnabled(false);
    ReportClick(kCardStart, "cancel_btn", {});
    ExitByPerson();
  } else if (n.sender == install_btn_) {
    // Disabled first so repeated clicks cannot start the install twice.
    install_btn_->SetEnabled(false);
    OnInstall();
  } else if (n.sender == agreement_label_ || n.sender == policy_label_) {
    OnDocumentLinkClick(n.sender);
  }
}

void SdkWindow::OnInstall() {
  ReportClick(kCardStart, "install_btn", {}, automatic_);
  ReportCardExposure(false, kCardStart, automatic_);
  SetCard(kCardInstalling, false);
  title_label_->SetText(fmt::format("【{}】{}中", display_name_, verb_));
  content_label_->SetText(fmt::format("移动应用引擎服务由{}提供", kDefaultDisplayName));
  install_start_card_->SetVisible(false);
  installing_card_->SetVisible(true);
  ReportCardExposure(true, kCardInstalling, false);
  // An installed product needs no install thread; the store is pulled up directly. The other two
  // failures are only logged, and the window stays on the installing card.
  if (ProductLocations::Current().IsProductInstalled()) {
    PullUpStore();
  } else if (!task()) {
    KLOG("no install task to start");
  } else if (!StartInstallThread()) {
    KLOG("install thread not started");
  }
}

// The store starts the app the host asked for under the main window's app-install rule.
void SdkWindow::PullUpStore() {
  // Does nothing when the services carry no store launcher.
  if (services().pull_up_store) services().pull_up_store(InstallWindow::IsAppInstallVariant());
}

void SdkWindow::HandleInstallState(const InstallStateRecord& record) {
  // Common states are handled first. For the rest, a missing percent counts as 0 before scaling by
  // installer_share_.
  if (HandleCommonInstallState(record)) return;
  const double percent = record.percent.value_or(0) * installer_share_;
  switch (record.state) {
    case kStateDownloading:
      ShowProgress(DownloadProgressText(percent, ComponentTypeName(record.component_type)), percent);
      // Once download progress has shown, installing states no longer move the bar, so it keeps
      // the download's value.
      download_progress_seen_ = true;
      break;
    case kStateInstalling:
      ShowText(InstallProgressText(verb_, ComponentTypeName(record.component_type)));
      if (!download_progress_seen_) SetBar(percent);
      break;
    case kStateFinished:
      Complete(true);
      break;
    default:
      break;
  }
}

void SdkWindow::Complete(bool pull_up_store) {
  // Writes 1 under the product key's "Mark" subkey in the current user's hive, before the store
  // and shortcuts run.
  base::reg::WriteNumber(base::reg::kHKCU, ProductLocations::Current().ProductKey() + "\\Mark", kSdkMarkValue, 1);
  if (pull_up_store) PullUpStore();
  if (services().create_shortcuts) services().create_shortcuts();
  MarkProductComplete();
  // With install priority 1 the window stays and follows the store's app states. Exit ends
  // the installing card's exposure.
  if (Config().install_priority != 1) Exit();
}

void SdkWindow::HandleAppState(const AppStateRecord& record) {
  const GlobalConfig& c = Config();
  // Records for other apps are ignored.
  if (record.app_id != c.app_id) return;
  // A record without an app type is taken as of the run's app.
  const int32_t app_type = record.app_type.value_or(c.app_type);
  // The display name is used unless the record concerns the engine, whose component name depends
  // on the app type.
  const std::string name = !record.is_installing_engine ? display_name_
                           : RunsApp(app_type)          ? "Tovra小程序组件"
                                                        : "虚拟化组件";
  const std::string& state = record.state;
  if (state == "app_downloading") {
    const double g = AppDownloadPercent(ProgressFraction(record.progress), installer_share_);
    ShowProgress(DownloadProgressText(g, name), g);
  } else if (state == "app_download_complete") {
    // App type 1 gets a starting text and the rest a 100 percent download text. Only the engine
    // name checked here fills the bar and completes, without pulling up the store.
    ShowText(app_type == 1 ? "正在启动虚拟化组件，请稍候..." : DownloadProgressText(100, name));
    if (record.engine_name == "TovraApp") {
      SetBar(100);
      Complete(false);
    }
  } else if (state == "app_install_start" || state == "app_installing") {
    ShowProgress(InstallProgressText(verb_, name), 100);
  } else if (state == "app_install_complete") {
    // The app is installed, so the window ends.
    Exit();
  } else if (state == "app_download_error" || state == "app_download_pause" || state == "app_download_removed" ||
             state == "kelvane_store_exit") {
    // Each of these states shows the failure. The window does not exit on its own.
    ShowFailure();
  }
}

}  // namespace installer
