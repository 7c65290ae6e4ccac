// The installer's two small modal dialogs: TinyMessageBox (title, text, up to two buttons and
// the chat-group feedback link) and FeedbackTipBox (join the chat group or go to the support
// forum, optionally with diagnosis data). Both are shown from the UI thread over a parent
// window, which stays disabled while the dialog runs, report their exposure and clicks as
// installer events, and return the code of the button that closed them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "skinui/skinui.h"

namespace installer {

// The chat group the feedback links of the windows point at.
struct FeedbackSettings {
  std::string group_number;
  std::string group_link;
};

// The built-in chat-group number and link, used until the feedback-settings fetch answers.
FeedbackSettings DefaultFeedbackSettings();
// The chat group from the recall service (the built-in one where it does not answer): the
// one source of the number every window and box shows. Blocks for one request; any thread.
FeedbackSettings FetchFeedbackSettings();

// ---- Shared by the installer's windows (UI thread) -----------------------------------------

// The control `name` of type T in window w. The layouts are part of the program, so a
// missing or mistyped control is a programming error: it is logged and the process aborts.
[[noreturn]] void MissingControl(const skinui::SkinWindow& w, const char* name);
template <class T>
T* RequireControl(const skinui::SkinWindow& w, const char* name) {
  if (T* c = w.Find<T>(name)) return c;
  MissingControl(w, name);
}

// Gives the window the executable's icon (resource 101) when it carries one.
void ApplyWindowIcon(skinui::SkinWindow& w);

// `text` with its first "{}" replaced by value (the layouts' label templates); text without
// one is returned as it is.
std::string FillTemplate(std::string_view text, std::string_view value);

// The title of the installer's native windows: the run's display name, else "MarovinZebmart".
std::string ProductWindowTitle();

// Results of Show. A dialog closed by the desktop (title-bar close, Alt+F4) returns
// kDialogClosed; one that could not be created returns skinui::kModalFailed.
inline constexpr int kDialogClosed = 0;
inline constexpr int kDialogConfirm = 1;  // confirm_btn / joinkivo_btn
inline constexpr int kDialogCancel = 2;   // cancel_btn / forum_btn
inline constexpr int kDialogCloseButton = 8;

class TinyMessageBox : public skinui::SkinWindow {
 public:
  // Shows the box modally over parent (may be null) and returns how it was closed. An empty
  // button text hides that button; with no cancel text the confirm button takes the pair's
  // place. UI thread.
  static int Show(skinui::SkinWindow* parent, const std::string& card, const std::string& source_card,
                  const std::string& title, const std::string& text, const FeedbackSettings& feedback,
                  const std::string& confirm_text, const std::string& cancel_text);

  // Show in two steps, for callers that act on the box before its loop runs (tests): the
  // constructor reports the start of the card's exposure and the destructor its end; Open
  // creates the window over parent and fills it (false when the layout cannot be built);
  // RunModal centres it and runs it until it closes.
  TinyMessageBox(std::string card, std::string source_card);
  ~TinyMessageBox() override;
  bool Open(skinui::SkinWindow* parent, const std::string& title, const std::string& text,
            const FeedbackSettings& feedback, const std::string& confirm_text, const std::string& cancel_text);
  int RunModal();

  std::string WindowClassName() const override { return "kelvane_install_messagebox"; }
  std::string LayoutName() const override { return "kelvan_install_messagebox.xml"; }

 private:
  void OnLayoutReady() override;
  void Notify(const skinui::Notification& n) override;
  void ApplyFeedbackSettings(const FeedbackSettings& feedback);

  skinui::Button* close_btn_ = nullptr;
  skinui::Button* confirm_btn_ = nullptr;
  skinui::Button* cancel_btn_ = nullptr;
  skinui::Label* title_label_ = nullptr;
  skinui::Label* content_label_ = nullptr;
  skinui::Button* feedback_icon_ = nullptr;
  skinui::Button* feedback_label_ = nullptr;
  std::string card_;
  std::string source_card_;
  FeedbackSettings feedback_ = DefaultFeedbackSettings();
  std::string feedback_label_template_;
};

class FeedbackTipBox : public skinui::SkinWindow {
 public:
  // Shows the feedback box modally over parent (may be null) and returns how it was closed.
  // UI thread.
  static int Show(skinui::SkinWindow* parent, const std::string& source_card, const FeedbackSettings& feedback);

  // Show in two steps, as TinyMessageBox.
  explicit FeedbackTipBox(std::string source_card);
  ~FeedbackTipBox() override;
  bool Open(skinui::SkinWindow* parent, const FeedbackSettings& feedback);
  int RunModal();

  std::string WindowClassName() const override { return "kelvane_install_feedback_box"; }
  std::string LayoutName() const override { return "kelvan_install_feedback_box.xml"; }

 private:
  void OnLayoutReady() override;
  void Notify(const skinui::Notification& n) override;
  void ApplyFeedbackSettings(const FeedbackSettings& feedback);

  skinui::Button* close_btn_ = nullptr;
  skinui::Button* joinkivo_btn_ = nullptr;
  skinui::Button* forum_btn_ = nullptr;
  skinui::Option* diagnosis_option_ = nullptr;
  skinui::Label* content_label_ = nullptr;
  FeedbackSettings feedback_ = DefaultFeedbackSettings();
  std::string content_template_;
  std::string card_ = "install_feedback_tip_card";
  std::string source_card_;
};

// The box boot shows when another installer already runs: "下载提示" with one "确认" button,
// card "none_card" opened from "quit_install_card". UI thread; returns the box's result.
int ShowAnotherInstallerRunning(skinui::SkinWindow* parent, const FeedbackSettings& feedback);
// The same box opened and ready for RunModal; null when it cannot be built.
std::unique_ptr<TinyMessageBox> OpenAnotherInstallerRunningBox(skinui::SkinWindow* parent,
                                                               const FeedbackSettings& feedback);

}  // namespace installer
