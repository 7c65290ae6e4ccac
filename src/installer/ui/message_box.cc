/*
 * Implements the helpers the installer's windows share and the TinyMessageBox dialog. A box is
 * built in two steps: the constructor reports the card's exposure, and Open creates the window and
 * then fills the controls that OnLayoutReady bound, so those controls must be bound by the time
 * Create returns. RunModal centres the box and runs it until a click closes it, and the destructor
 * reports the end of the exposure. The feedback label keeps its layout text as a template, so a
 * new group number can be filled in again at any time. Notify maps the three closing buttons to
 * result codes and reports each click.
 */
#include "installer/ui/message_box.h"

#include <cstdio>
#include <cstdlib>

#include "base/logger.h"
#include "installer/services/feedback_page.h"
#include "installer/run/global_config.h"
#include "installer/services/installer_events.h"
#include "installer/services/local_stores.h"
#include "localdb/service_fetchers.h"
#include "platform/resources.h"

namespace installer {

// Both builders keep only the group number and link from the group configuration and drop
// everything else.
FeedbackSettings DefaultFeedbackSettings() {
  data::KivoGroupCfg cfg = data::DefaultKivoGroupCfg();
  return {cfg.kivo_number, cfg.kivo_group_link};
}

FeedbackSettings FetchFeedbackSettings() {
  data::KivoGroupCfg cfg = FetchKIVOGroupCfg("");
  return {cfg.kivo_number, cfg.kivo_group_link};
}

// Writes the cause to both the log and stderr, then aborts. It never returns, which is what lets
// RequireControl end without a return statement after calling it.
void MissingControl(const skinui::SkinWindow& w, const char* name) {
  KLOG("fatal: layout {} has no control {} of the expected type", w.LayoutName(), name);
  std::fprintf(stderr, "layout %s has no control %s of the expected type\n", w.LayoutName().c_str(), name);
  std::abort();
}

void ApplyWindowIcon(skinui::SkinWindow& w) {
  // When the executable has no such resource, the result is empty and the window keeps the icon it
  // already has.
  auto png = platform::FindResource("ICON", 101);
  if (!png.empty()) w.SetIcon(png);
}

// Only the first placeholder is replaced, and its two characters go. For example, "group {} / {}"
// filled with "123" gives "group 123 / {}".
std::string FillTemplate(std::string_view text, std::string_view value) {
  std::string out(text);
  if (size_t at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string ProductWindowTitle() {
  const std::string& name = Config().display_name;
  return name.empty() ? "MarovinZebmart" : name;
}

int TinyMessageBox::Show(skinui::SkinWindow* parent, const std::string& card, const std::string& source_card,
                         const std::string& title, const std::string& text, const FeedbackSettings& feedback,
                         const std::string& confirm_text, const std::string& cancel_text) {
  // If Open fails the result is kModalFailed. The box is destroyed on return either way, so the
  // end of the exposure is still reported.
  auto box = std::make_unique<TinyMessageBox>(card, source_card);
  if (!box->Open(parent, title, text, feedback, confirm_text, cancel_text)) return skinui::kModalFailed;
  return box->RunModal();
}

TinyMessageBox::TinyMessageBox(std::string card, std::string source_card)
    : card_(std::move(card)), source_card_(std::move(source_card)) {
  ReportDialogExposure(true, card_, source_card_);
}

TinyMessageBox::~TinyMessageBox() { ReportDialogExposure(false, card_, source_card_); }

bool TinyMessageBox::Open(skinui::SkinWindow* parent, const std::string& title, const std::string& text,
                          const FeedbackSettings& feedback, const std::string& confirm_text,
                          const std::string& cancel_text) {
  // On failure nothing is filled in. The exposure start was already reported by the constructor,
  // and the destructor will report its end.
  if (!Create({.owner = parent, .title = ProductWindowTitle()})) {
    KLOG("message box {} not created", card_);
    return false;
  }
  title_label_->SetText(title);
  content_label_->SetText(text);
  if (!confirm_text.empty()) confirm_btn_->SetText(confirm_text);
  else confirm_btn_->SetVisible(false);
  if (!cancel_text.empty()) {
    cancel_btn_->SetText(cancel_text);
  } else {
    // The confirm button alone takes the place of the pair.
    cancel_btn_->SetVisible(false);
    confirm_btn_->SetPadding({130, 0, 0, 0});
  }
  // This comes after Create because it writes to feedback_label_, which is only bound once the
  // layout is ready.
  ApplyFeedbackSettings(feedback);
  return true;
}

int TinyMessageBox::RunModal() {
  CenterWindow();
  return ShowModal();
}

void TinyMessageBox::OnLayoutReady() {
  ApplyWindowIcon(*this);
  close_btn_ = RequireControl<skinui::Button>(*this, "close_btn");
  confirm_btn_ = RequireControl<skinui::Button>(*this, "confirm_btn");
  cancel_btn_ = RequireControl<skinui::Button>(*this, "cancel_btn");
  title_label_ = RequireControl<skinui::Label>(*this, "title_label");
  content_label_ = RequireControl<skinui::Label>(*this, "content_label");
  feedback_icon_ = RequireControl<skinui::Button>(*this, "feedback_icon");
  feedback_label_ = RequireControl<skinui::Button>(*this, "feedback_label");
  // The raw layout text is kept before the first fill, so each later fill starts again from the
  // placeholder. Here feedback_ still holds the default settings; Open replaces them right after.
  feedback_label_template_ = feedback_label_->text();
  feedback_label_->SetText(FillTemplate(feedback_label_template_, feedback_.group_number));
}

void TinyMessageBox::ApplyFeedbackSettings(const FeedbackSettings& feedback) {
  feedback_ = feedback;
  // This needs the template and label bound by OnLayoutReady. Before that, feedback_label_ is
  // null.
  feedback_label_->SetText(FillTemplate(feedback_label_template_, feedback_.group_number));
}

void TinyMessageBox::Notify(const skinui::Notification& n) {
  if (n.type != skinui::NotifyType::kClick || !n.sender) return;
  const std::string& name = n.sender->name();
  // Closes the box with the code, reports the click under the sender's name, then disables the
  // button so it takes no further clicks.
  auto close_with = [&](int code, skinui::Button* button) {
    Close(code);
    ReportDialogClick(card_, name, source_card_, {});
    button->SetEnabled(false);
  };
  if (n.sender == close_btn_) {
    close_with(kDialogCloseButton, close_btn_);
  } else if (n.sender == confirm_btn_) {
    close_with(kDialogConfirm, confirm_btn_);
  } else if (n.sender == cancel_btn_) {
    close_with(kDialogCancel, cancel_btn_);
  } else if (n.sender == feedback_icon_ || n.sender == feedback_label_) {
    OpenUrlWithDiagnosis(feedback_.group_link, true);
    ReportDialogClick(card_, name, source_card_, {});
  }
}

std::unique_ptr<TinyMessageBox> OpenAnotherInstallerRunningBox(skinui::SkinWindow* parent,
                                                               const FeedbackSettings& feedback) {
  auto box = std::make_unique<TinyMessageBox>("none_card", "quit_install_card");
  // There is no cancel text, so the confirm button stands alone. Null tells the caller the box
  // could not be built.
  if (!box->Open(parent, "下载提示", "检测到有另一安装进程运行中。", feedback, "确认", "")) return nullptr;
  return box;
}

int ShowAnotherInstallerRunning(skinui::SkinWindow* parent, const FeedbackSettings& feedback) {
  auto box = OpenAnotherInstallerRunningBox(parent, feedback);
  // Returns the same failure code as Show when the box cannot be built.
  return box ? box->RunModal() : skinui::kModalFailed;
}

}  // namespace installer
