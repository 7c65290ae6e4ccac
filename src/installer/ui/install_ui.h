// The base of the installer's two windows (InstallWindow, SdkWindow): a skinned window that
// is also an install front end. It finds the controls both layouts share, carries the task's
// notifications onto the UI thread in order, shows progress and failure texts, locks the
// close button while setups run, asks before quitting, handles the agreement box and the
// document links, and fetches the feedback chat-group settings in the background.
//
// Threading: the object is made as a shared object (the task notifies it through a weak
// pointer) and used on the UI thread, except OnInstallState, OnAppState, OnUserInstallCtrl
// and Exit, which any thread may call; those only copy and post. Failures are logged and
// end as the run's result code; nothing here throws except a programming error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "installer/engine/install_notify.h"
#include "installer/engine/install_wrapper.h"
#include "installer/ui/message_box.h"
#include "platform/folder_chooser.h"
#include "platform/volumes.h"
#include "skinui/skinui.h"

namespace installer {

// Messages of the windows (posted to their own window).
inline constexpr uint32_t kMsgInstallState = skinui::kMsgUser + 16;   // wparam: record serial
inline constexpr uint32_t kMsgAppState = skinui::kMsgUser + 17;       // wparam: record serial
inline constexpr uint32_t kMsgFeedbackReady = skinui::kMsgUser + 18;  // the chat-group settings arrived
inline constexpr uint32_t kMsgStoreGone = skinui::kMsgUser + 19;      // the store process ended
inline constexpr uint32_t kMsgExitWindow = skinui::kMsgUser + 20;     // Exit's window part, from another thread
inline constexpr uint32_t kMsgFolderChosen = skinui::kMsgUser + 21;   // the folder chooser answered

// Colour of the failure text in the progress label.
inline constexpr skinui::Color kFailureTextColor = 0xFFFF0055;
// Timer on close_btn that unlocks the close button even when no unlock notification came.
inline constexpr uint32_t kCloseLockTimerId = 101010;
inline constexpr const char* kDefaultDisplayName = "MarovinZebmart";

// Card ids: the window states, also the card ids of the installer events.
inline constexpr const char* kCardStart = "install_start_card";
inline constexpr const char* kCardCustom = "custom_install_card";
inline constexpr const char* kCardInstalling = "installing_card";
inline constexpr const char* kCardComplete = "install_complete_card";
inline constexpr const char* kCardQuit = "quit_install_card";
inline constexpr const char* kCardFeedbackTip = "install_feedback_tip_card";
inline constexpr const char* kCardSsdTip = "install_ssd_tip_card";
inline constexpr const char* kCardRemovableTip = "removeable_tip_card";
inline constexpr const char* kCardNone = "none_card";

// Name of a component type in progress texts; no type reads as 1 ("Zebmart组件"), an index
// outside 0..6 as "Other".
std::string ComponentTypeName(std::optional<int32_t> type);
// "{:.2f}% 正在下载{}，请稍候..."
std::string DownloadProgressText(double percent, std::string_view name);
// "正在{}{}，请稍候..." (verb, name)
std::string InstallProgressText(std::string_view verb, std::string_view name);
// The failure text for install UI `install_ui` and result code `result_code`.
std::string FailureText(int32_t install_ui, int32_t result_code);
// The bar value of a shown percent: its integer part, kept within 0..100.
int ProgressBarValue(double percent);
// G = p × (1 − F) × 100 + F × 100 for store progress p (0..1) and installer share F.
double AppDownloadPercent(double progress, double installer_share);

// What the windows ask of the world outside their own window. Each member defaults to the
// real thing (DefaultWindowServices); a test replaces single members, as a fake volume table
// or a chooser that answers at once. Called on the UI thread unless said otherwise.
struct WindowServices {
  // The dialogs; they return the box's result (kDialogConfirm, kDialogCancel, ...).
  std::function<int(skinui::SkinWindow* parent, const std::string& card, const std::string& source_card,
                    const std::string& title, const std::string& text, const FeedbackSettings& feedback,
                    const std::string& confirm_text, const std::string& cancel_text)>
      message_box;
  std::function<int(skinui::SkinWindow* parent, const std::string& source_card, const FeedbackSettings& feedback)>
      feedback_box;
  // The chat-group settings from the service; runs on a background task.
  std::function<FeedbackSettings()> fetch_feedback_settings;
  // Opens a web page with the desktop, without waiting.
  std::function<bool(const std::string& url)> open_url;
  // Pulls the store up after a finished run (the run's pull-up URL).
  std::function<bool(bool app_install_variant)> pull_up_store;
  // Hands the app install to the store once the runtime is installed.
  std::function<bool()> hand_off_app_install;
  // Whether a store process runs now; called from a background task every poll period
  // (after a first period of waiting) until it says no.
  std::function<bool()> store_running;
  std::chrono::milliseconds store_poll_period{5000};
  // Downloads one carousel picture to `to` (a new file in a private folder); true when the
  // answer was a success. Runs on a background task.
  std::function<bool(const std::string& url, const std::filesystem::path& to)> download_picture;
  // Store shortcuts after the run.
  std::function<void()> create_shortcuts;
  // The folder chooser and the volume table of the browse button; must outlive the window.
  platform::FolderChooser* chooser = nullptr;
  platform::VolumeSource* volumes = nullptr;
};
WindowServices DefaultWindowServices();

class InstallUI : public skinui::SkinWindow, public InstallWrapper {
 public:
  explicit InstallUI(WindowServices services = DefaultWindowServices());
  ~InstallUI() override;

  // Copy the record and post it to the window (kMsgInstallState / kMsgAppState); false when
  // it could not be posted (the window is gone), and then the copy is dropped.
  void OnInstallState(const InstallStateRecord& record) override;
  void OnAppState(const AppStateRecord& record) override;
  // Hides the window, stops the task and waits for it (InstallWrapper::Exit), closes the
  // window with code 1 and ends the current card's exposure. Any thread; the window work
  // is posted when called off the UI thread.
  void Exit() override;

  // What tests and the process entry look at. UI thread.
  const std::string& current_card() const { return card_; }
  bool automatic() const { return automatic_; }
  bool close_locked() const { return close_locked_; }
  bool close_lock_timer_started() const { return close_lock_timer_started_; }
  bool exit_requested() const { return exit_flag_.load(); }
  double installer_share() const { return installer_share_; }
  bool auto_start() const { return auto_start_; }
  const std::string& display_name() const { return display_name_; }
  const std::string& verb() const { return verb_; }
  // The chat-group settings now (the built-in ones until the fetch answered). Any thread.
  FeedbackSettings feedback_settings() const;

 protected:
  // ---- Hooks of the windows (UI thread) ----
  // The chat-group settings arrived after the window called MarkControlsReady
  // (kMsgFeedbackReady, on the UI thread).
  virtual void OnFeedbackConfigReady() {}
  // Enables the main button with the look of the current card.
  virtual void SetMainButtonState(bool enabled) {}
  // Every posted message; set handled for the ones the window took.
  virtual void HandleWindowMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled) = 0;
  // Clicks and timers of the controls, before the base's own handling.
  virtual void OnControlNotify(const skinui::Notification& n) = 0;

  // ---- Overrides of the toolkit's window ----
  // The base part of the after-layout hook: finds the shared controls and applies the
  // auto-authorize option. A window's own hook calls it first and MarkControlsReady() last.
  void OnLayoutReady() override;
  void Notify(const skinui::Notification& n) override;
  intptr_t HandleMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled) override;
  bool OnCloseRequest(int code) override;
  // The display went away: stops the install as a confirmed close does (Exit), and the run
  // ends with kDisplayLost.
  void OnDisplayLost() override;
  // Runs the work held back by AfterFirstFrame.
  void OnFirstFrame() override;

  // ---- Shared rules (UI thread) ----
  // Work that would compete with the window for the processor while it draws its first frame
  // (the background fetches, the install thread) starts once that frame is on the screen, at
  // once when it already is or when there is no display to draw on. Work held back when the
  // window closes first is dropped.
  void AfterFirstFrame(std::function<void()> start);
  // The controls exist: the feedback settings may be shown now.
  void MarkControlsReady();
  // Takes the record posted with serial `serial`; nullptr when none is waiting.
  std::unique_ptr<InstallStateRecord> TakeInstallState(uintptr_t serial);
  std::unique_ptr<AppStateRecord> TakeAppState(uintptr_t serial);
  // The common part of kMsgInstallState / kMsgAppState: takes the record, calls
  // HandleInstallState / HandleAppState. True when msg was one of them.
  bool HandleRecordMessage(uint32_t msg, uintptr_t wparam);

  void SetCard(const char* card, bool automatic);
  void LockClose(bool locked);
  void UnlockClose();
  // Download / install texts and the bar value.
  void ShowProgress(const std::string& text, double bar_percent);
  void ShowText(const std::string& text);
  void SetBar(double percent);
  // The failure text in red. The run's error event goes out once, when the run ends
  // (InstallWrapper::FinishRun), as for every front end.
  void ShowFailure();
  // The common reactions to states 5, 7 and 100/101 (state 8's unlock too); true when the
  // state was one of them and nothing else is to be done (8 returns false after unlocking).
  bool HandleCommonInstallState(const InstallStateRecord& record);
  // Quit confirmation; true when the person confirmed.
  bool ConfirmQuit();
  void OnAuthorizeClick();
  // agreement_label / policy_label: the event and the document page.
  void OnDocumentLinkClick(skinui::Control* sender);

  // Controls both layouts have; found once in OnLayoutReady, owned by the window.
  skinui::Container* main_card_ = nullptr;
  skinui::Button* close_btn_ = nullptr;
  skinui::Container* install_start_card_ = nullptr;
  skinui::Button* install_btn_ = nullptr;
  skinui::Option* authorize_option_ = nullptr;
  skinui::Button* agreement_label_ = nullptr;
  skinui::Button* policy_label_ = nullptr;
  skinui::Container* installing_card_ = nullptr;
  skinui::Label* installing_precent_label_ = nullptr;
  skinui::Progress* installing_progress_ = nullptr;

  std::string card_;       // one of the kCard ids; empty before Exec
  bool automatic_ = false;  // read by the card's events
  std::string display_name_;
  double installer_share_ = 1.0;
  bool auto_start_ = false;
  std::string verb_ = "安装";
  bool close_locked_ = false;
  bool close_lock_timer_started_ = false;
  bool exit_reported_ = false;  // the card's exposure end went out with Exit
  bool exiting_on_ui_ = false;  // Exit waits for the task on the UI thread

  const WindowServices& services() const { return services_; }

 private:
  struct FeedbackShare;
  bool PostRecord(uint32_t msg, std::variant<InstallStateRecord, AppStateRecord> record);
  template <class Record>
  std::unique_ptr<Record> TakeRecord(uintptr_t serial);

  void FinishExitOnUiThread();

  WindowServices services_;
  std::shared_ptr<FeedbackShare> feedback_;
  bool first_frame_drawn_ = false;
  std::vector<std::function<void()>> after_first_frame_;
  std::mutex records_mu_;
  uintptr_t next_serial_ = 1;
  std::map<uintptr_t, std::variant<InstallStateRecord, AppStateRecord>> records_;
};

}  // namespace installer
