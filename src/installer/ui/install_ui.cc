/*
 * Holds the shared base of the installer windows plus small text and percent helpers. Progress
 * records from the task's threads are stored under serial numbers and only the serial is posted,
 * so the UI thread takes the records back in posting order through HandleRecordMessage. The
 * feedback settings come from a background task that starts after the first frame and reaches the
 * window only through a shared record and a posted message. Exit runs on the UI thread or posts
 * its window part from other threads. The close button is locked while setups run and unlocked by
 * states or by a timer.
 */
#include "installer/ui/install_ui.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <limits>

#include "base/logger.h"
#include "base/settings.h"
#include "installer/engine/background_tasks.h"
#include "installer/run/global_config.h"
#include "installer/engine/install_result.h"
#include "installer/services/installer_events.h"
#include "installer/services/launch_market.h"
#include "installer/services/local_stores.h"
#include "installer/ui/folder_chooser_window.h"
#include "net/curl_http.h"
#include "net/win_http.h"
#include "platform/owned_files.h"
#include "platform/process.h"
#include "skinui/app.h"

namespace installer {
namespace fs = std::filesystem;

namespace {
// Index 0 is the fallback for unknown types, and a type number maps straight to its index, so the
// order of the names matters.
constexpr const char* kComponentTypeNames[] = {"Other",         "Zebmart组件", "虚拟化组件",     "Android子系统",
                                               "Tovra小程序组件", "云游戏组件",  "KIVO小程序组件"};

// A download counts only when the HTTP code is 399 or below, there is no transport error, and a
// regular file exists at the destination.
bool PictureArrived(const net::HttpResponse& r, const fs::path& to) {
  std::error_code ec;
  return r.http_code <= 399 && r.error_code() == 0 && fs::is_regular_file(to, ec);
}
}  // namespace

std::string ComponentTypeName(std::optional<int32_t> type) {
  // A missing type is read as 1; a value such as 7 or -1 falls outside the seven names and gives
  // index 0.
  const int32_t index = type.value_or(1);
  if (index < 0 || index >= static_cast<int32_t>(std::size(kComponentTypeNames))) return kComponentTypeNames[0];
  return kComponentTypeNames[index];
}

std::string DownloadProgressText(double percent, std::string_view name) {
  return fmt::format("{:.2f}% 正在下载{}，请稍候...", percent, name);
}

std::string InstallProgressText(std::string_view verb, std::string_view name) {
  return fmt::format("正在{}{}，请稍候...", verb, name);
}

// Install UI 1 always gets the retry-download text. Otherwise result codes 1, 2 and 6 get the
// network text, and any other code gets the generic one.
std::string FailureText(int32_t install_ui, int32_t result_code) {
  if (install_ui == 1) return "安装失败，请重新尝试下载";
  if (result_code == 1 || result_code == 2 || result_code == 6) return "网络下载失败，请检查网络后重新安装";
  return "安装失败，请重试";
}

int ProgressBarValue(double percent) {
  // NaN fails every comparison, so this test catches it along with zero and negatives. For
  // example, 42.97 gives 42 and 150 gives 100.
  if (!(percent > 0)) return 0;  // also NaN
  if (percent >= 100) return 100;
  return static_cast<int>(std::trunc(percent));
}

double AppDownloadPercent(double progress, double installer_share) {
  // F is the installer's own part of the bar, so p = 0 gives F×100 and p = 1 gives 100. For
  // example, F = 0.2 and p = 0.5 give 0.5×0.8×100 + 20 = 60.
  return progress * (1 - installer_share) * 100 + installer_share * 100;
}

WindowServices DefaultWindowServices() {
  WindowServices s;
  s.message_box = &TinyMessageBox::Show;
  s.feedback_box = &FeedbackTipBox::Show;
  s.fetch_feedback_settings = &FetchFeedbackSettings;
  s.open_url = [](const std::string& url) { return platform::OpenWithDesktop(url); };
  s.pull_up_store = [](bool app_install_variant) { return PullUpStore(app_install_variant); };
  s.hand_off_app_install = [] { return LaunchMarketEx(InstallAndNoticeDownloaderUrl()); };
  // The store counts as running when any process with that executable name exists, with names
  // compared without case.
  s.store_running = [] { return !platform::FindProcessesByExeName("KelvaneStore.exe", /*ignore_case=*/true).empty(); };
  // The curl result is checked first; only when it fails is the file removed and WinHTTP tried,
  // and that second result is final.
  s.download_picture = [](const std::string& url, const fs::path& to) {
    if (PictureArrived(net::CurlDownload(url, to), to)) return true;
    // What the first transport left is ours (the folder is private): start the file again.
    platform::RemoveOwnNonFolder(to);
    return PictureArrived(net::WinHttpDownload(url, to), to);
  };
  s.create_shortcuts = [] { CreateShortcutsAfterRun(Config()); };
  // Being function-local static, one chooser is built on first use and shared by every window, so
  // a fallback learned by one window holds for the next.
  static InstallerFolderChooser chooser;  // stateless; outlives every window
  s.chooser = &chooser;
  s.volumes = &platform::SystemVolumes();
  return s;
}

// The chat-group settings travel through this record, shared by the window and the task
// that fetches them, so the task never touches the window object: it stores the answer,
// waits until the window's controls exist, and posts kMsgFeedbackReady to the window's id.
struct InstallUI::FeedbackShare {
  std::mutex mu;
  std::condition_variable_any cv;
  FeedbackSettings settings = DefaultFeedbackSettings();
  // Set by MarkControlsReady; the task posts only once this is true.
  bool controls_ready = false;
  // Set by the destructor; the task then stops waiting and posts nothing.
  bool window_gone = false;
  skinui::WindowId window = 0;
};

InstallUI::InstallUI(WindowServices services)
    : InstallWrapper(Config(), CurrentRunRecord()),
      services_(std::move(services)), feedback_(std::make_shared<FeedbackShare>()) {
  feedback_->window = id();
  const GlobalConfig& cfg = Config();
  display_name_ = cfg.display_name.empty() ? kDefaultDisplayName : cfg.display_name;

  // The lambdas capture the shared record and a copy of the fetch function, never this, so the
  // task stays valid after the window is destroyed.
  AfterFirstFrame([share = feedback_, fetch = services_.fetch_feedback_settings] {
    auto started = BackgroundTasks().Start("feedback settings", [share, fetch](std::stop_token stop) {
      // The fetch runs before the lock is taken, so a slow service never blocks
      // feedback_settings(); with no fetch function, the built-in settings are stored.
      FeedbackSettings fetched = fetch ? fetch() : DefaultFeedbackSettings();
      std::unique_lock lk(share->mu);
      share->settings = std::move(fetched);
      // The wait also ends on a stop request; it then returns false and nothing is posted.
      if (!share->cv.wait(lk, stop, [&] { return share->controls_ready || share->window_gone; })) return;
      // Posting under the lock: the window cannot end (and the toolkit cannot stop) meanwhile.
      if (!share->window_gone) skinui::PostWindowMessage(share->window, kMsgFeedbackReady);
    });
    if (started == 0) KLOG("feedback settings task not started: the process is ending");
  });
}

void InstallUI::AfterFirstFrame(std::function<void()> start) {
  // With no video there is no first frame to wait for, so the work starts at once.
  if (first_frame_drawn_ || !skinui::HasVideo()) {
    start();
    return;
  }
  after_first_frame_.push_back(std::move(start));
}

void InstallUI::OnFirstFrame() {
  first_frame_drawn_ = true;
  // The list is moved out before running, so a work item that calls AfterFirstFrame is safe; since
  // first_frame_drawn_ is already true, such a call runs at once.
  auto pending = std::move(after_first_frame_);
  after_first_frame_.clear();
  for (auto& start : pending) start();
}

// Marks the window gone under the lock and wakes the task, so a waiting fetch returns without
// posting to a dead window id.
InstallUI::~InstallUI() {
  {
    std::lock_guard lk(feedback_->mu);
    feedback_->window_gone = true;
  }
  feedback_->cv.notify_all();
}

FeedbackSettings InstallUI::feedback_settings() const {
  std::lock_guard lk(feedback_->mu);
  return feedback_->settings;
}

void InstallUI::MarkControlsReady() {
  {
    std::lock_guard lk(feedback_->mu);
    feedback_->controls_ready = true;
  }
  feedback_->cv.notify_all();
}

// ---- Notifications from the task's threads ---------------------------------------------------

bool InstallUI::PostRecord(uint32_t msg, std::variant<InstallStateRecord, AppStateRecord> record) {
  // Serial and post under one lock, so the serials reach the queue in order.
  std::lock_guard lk(records_mu_);
  // Serials start at 1 and only grow. The record is stored before the post so the UI thread finds
  // it when the message arrives, and a failed post erases it again.
  const uintptr_t serial = next_serial_++;
  records_.emplace(serial, std::move(record));
  if (PostMessage(msg, serial)) return true;
  records_.erase(serial);
  return false;
}

void InstallUI::OnInstallState(const InstallStateRecord& record) { PostRecord(kMsgInstallState, record); }

void InstallUI::OnAppState(const AppStateRecord& record) { PostRecord(kMsgAppState, record); }

template <class Record>
std::unique_ptr<Record> InstallUI::TakeRecord(uintptr_t serial) {
  std::lock_guard lk(records_mu_);
  auto it = records_.find(serial);
  // An unknown serial gives nullptr; a record of the other kind also gives nullptr and is left in
  // place.
  if (it == records_.end() || !std::holds_alternative<Record>(it->second)) return nullptr;
  auto out = std::make_unique<Record>(std::move(std::get<Record>(it->second)));
  records_.erase(it);
  return out;
}

std::unique_ptr<InstallStateRecord> InstallUI::TakeInstallState(uintptr_t serial) {
  return TakeRecord<InstallStateRecord>(serial);
}

std::unique_ptr<AppStateRecord> InstallUI::TakeAppState(uintptr_t serial) { return TakeRecord<AppStateRecord>(serial); }

bool InstallUI::HandleRecordMessage(uint32_t msg, uintptr_t wparam) {
  skinui::StretchWork work("progress record");
  if (msg == kMsgInstallState) {
    if (auto record = TakeInstallState(wparam)) HandleInstallState(*record);
    return true;
  }
  if (msg == kMsgAppState) {
    if (auto record = TakeAppState(wparam)) HandleAppState(*record);
    return true;
  }
  return false;
}

// ---- Window hooks ------------------------------------------------------------------------------

void InstallUI::OnLayoutReady() {
  main_card_ = RequireControl<skinui::Container>(*this, "main_card");
  close_btn_ = RequireControl<skinui::Button>(*this, "close_btn");
  install_start_card_ = RequireControl<skinui::Container>(*this, "install_start_card");
  install_btn_ = RequireControl<skinui::Button>(*this, "install_btn");
  authorize_option_ = RequireControl<skinui::Option>(*this, "authorize_option");
  agreement_label_ = RequireControl<skinui::Button>(*this, "agreement_label");
  policy_label_ = RequireControl<skinui::Button>(*this, "policy_label");
  installing_card_ = RequireControl<skinui::Container>(*this, "installing_card");
  installing_precent_label_ = RequireControl<skinui::Label>(*this, "installing_precent_label");
  installing_progress_ = RequireControl<skinui::Progress>(*this, "installing_progress");
  // A nonzero auto_authorize ticks the agreement option in advance and enables the main button.
  if (Config().auto_authorize != 0) {
    authorize_option_->Select(true, /*notify=*/true);
    SetMainButtonState(true);
  }
}

void InstallUI::Notify(const skinui::Notification& n) {
  // The window's own handler runs first. When the close-lock timer fires, it unlocks the button
  // and kills itself, so it fires only once.
  OnControlNotify(n);
  if (n.type == skinui::NotifyType::kTimer && n.sender == close_btn_ && n.wparam == kCloseLockTimerId) {
    UnlockClose();
    KillTimer(close_btn_, kCloseLockTimerId);
  }
}

intptr_t InstallUI::HandleMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled) {
  if (msg == kMsgFeedbackReady) {
    OnFeedbackConfigReady();
    handled = true;
    return 0;
  }
  if (msg == kMsgExitWindow) {
    FinishExitOnUiThread();
    handled = true;
    return 0;
  }
  // Every other message goes to the window's HandleWindowMessage, which sets handled; the return
  // value is 0 for every message.
  HandleWindowMessage(msg, wparam, lparam, handled);
  return 0;
}

bool InstallUI::OnCloseRequest(int) {
  // After Exit the window closes whatever the lock says: Exit's own close must not be held
  // back by a lock taken while the stopped setups ran.
  if (exit_flag_.load()) return true;
  // While setups run, a close is refused silently. Otherwise the click is reported and the person
  // must confirm before ExitByPerson.
  if (close_locked_) return false;
  ReportClick(card_, "close_btn", {});
  if (!ConfirmQuit()) return false;
  ExitByPerson();
  return true;
}

void InstallUI::OnDisplayLost() {
  const std::string reason = skinui::DisplayLostReason();
  KLOG("the window's display went away ({}): stopping the install, result {}", reason,
       ToInt(InstallResult::kDisplayLost));
  std::fprintf(stderr, "KelvaneInstaller.exe: the display went away (%s); the install was stopped.\n", reason.c_str());
  Exit();
  // After the task's own stop path has ended it (or given up on it): this is why the run ended.
  record_.SetCode(InstallResult::kDisplayLost);
  // Only an abandoned code other than kSuccess is replaced with kDisplayLost.
  if (abandoned_code_.load() != InstallResult::kSuccess) abandoned_code_ = InstallResult::kDisplayLost;
}

void InstallUI::Exit() {
  // Off the UI thread, InstallWrapper::Exit stops the task and waits here, and only the window
  // part is posted as kMsgExitWindow for FinishExitOnUiThread.
  if (!skinui::IsUiThread()) {
    InstallWrapper::Exit();
    PostMessage(kMsgExitWindow);
    return;
  }
  // A handler the loop below runs may ask for the exit again; this one is on its way.
  if (exiting_on_ui_) return;
  exiting_on_ui_ = true;
  Show(false);
  {
    // The window goes on answering (events, timers, repaints) while the task ends; with its
    // display gone there is nothing to answer, and the wait is a plain one.
    skinui::StretchWork work("exit join");
    if (skinui::DisplayLost()) ExitAnswering({});
    else ExitAnswering([] { skinui::WaitAndPumpEvents(1); });
  }
  exiting_on_ui_ = false;
  FinishExitOnUiThread();
}

void InstallUI::FinishExitOnUiThread() {
  Show(false);
  Close(1);
  // Both Exit paths and the posted message can reach this point, so exit_reported_ lets the
  // exposure end go out only once.
  if (exit_reported_) return;
  exit_reported_ = true;
  ReportCardExposure(false, card_, automatic_);
}

// ---- Shared rules ------------------------------------------------------------------------------

void InstallUI::SetCard(const char* card, bool automatic) {
  card_ = card;
  automatic_ = automatic;
}

void InstallUI::LockClose(bool locked) {
  close_btn_->SetVisible(!locked);
  close_btn_->SetEnabled(!locked);
  close_locked_ = locked;
  if (!locked || close_lock_timer_started_) return;
  // A setting below 1 reads as 1, and no task counts as one component. For example, 2000 ms per
  // component with 3 components gives a 6000 ms timer, capped at the uint32 maximum. The timer
  // starts only once per window, even if the button is locked again later.
  const int64_t per_component = std::max<int64_t>(1, base::settings::Get(base::settings::kCloseLockMsPerComponent));
  const int64_t components = task() ? std::max<int64_t>(1, static_cast<int64_t>(task()->components().size())) : 1;
  const int64_t ms = std::min<int64_t>(per_component * components, std::numeric_limits<uint32_t>::max());
  if (!SetTimer(close_btn_, kCloseLockTimerId, static_cast<uint32_t>(ms))) KLOG("close lock timer not started");
  close_lock_timer_started_ = true;
}

void InstallUI::UnlockClose() {
  close_btn_->SetVisible(true);
  close_btn_->SetEnabled(true);
  close_locked_ = false;
}

void InstallUI::ShowText(const std::string& text) { installing_precent_label_->SetText(text); }

void InstallUI::SetBar(double percent) { installing_progress_->SetValue(ProgressBarValue(percent)); }

void InstallUI::ShowProgress(const std::string& text, double bar_percent) {
  ShowText(text);
  SetBar(bar_percent);
}

void InstallUI::ShowFailure() {
  const GlobalConfig& cfg = Config();
  installing_precent_label_->SetText(FailureText(cfg.install_ui, ToInt(record_.code())));
  installing_precent_label_->SetTextColor(kFailureTextColor);
}

bool InstallUI::HandleCommonInstallState(const InstallStateRecord& record) {
  switch (record.state) {
    case kStateInstallStart:
      LockClose(true);
      return true;
    case kStateInstalled:
      UnlockClose();
      return true;
    case kStateFinished:
      UnlockClose();
      return false;
    case kStateFailed:
    case kStateStopped:
      UnlockClose();
      ShowFailure();
      return true;
    default:
      return false;
  }
}

bool InstallUI::ConfirmQuit() {
  const GlobalConfig& cfg = Config();
  // The configured display name is used only with a nonzero install priority. A missing message
  // box counts as not confirmed.
  const std::string name = cfg.install_priority != 0 ? cfg.display_name : kDefaultDisplayName;
  if (!services_.message_box) return false;
  const int result = services_.message_box(this, kCardQuit, card_, "退出安装", fmt::format("确定要退出安装{}程序吗？", name),
                                           feedback_settings(), "退出", "取消");
  return result == kDialogConfirm;
}

void InstallUI::OnAuthorizeClick() {
  // The click comes before the option toggles.
  const bool checked = !authorize_option_->selected();
  Config().authorize_checked = checked;
  SetMainButtonState(checked);
  ReportClick(kCardStart, "authorize_option", {{"setup", checked ? "enable" : "disable"}});
}

void InstallUI::OnDocumentLinkClick(skinui::Control* sender) {
  ReportClick(kCardStart, "terms_label", {});
  namespace settings = base::settings;
  const std::string base = settings::Get(settings::kDocumentBaseUrl);
  // Any sender other than agreement_label_ opens the privacy document, built as base plus
  // /document/preview/ plus its id.
  const std::string url = sender == agreement_label_
                              ? fmt::format("{}/rule/preview/{}", base, settings::Get(settings::kAgreementDocumentId))
                              : fmt::format("{}/document/preview/{}", base, settings::Get(settings::kPrivacyDocumentId));
  // A missing open_url and a false answer both only log.
  if (!services_.open_url || !services_.open_url(url)) KLOG("cannot open {}", url);
}

}  // namespace installer
