// FeedbackTipBox: join the feedback chat group or go to the support forum.
#include "installer/services/feedback_page.h"
#include "installer/services/installer_events.h"
#include "installer/ui/message_box.h"

namespace installer {

// The box lives on the heap only for this call, so its destructor reports the exposure end once
// the modal loop is over; kModalFailed comes back when the window cannot be created.
int FeedbackTipBox::Show(skinui::SkinWindow* parent, const std::string& source_card, const FeedbackSettings& feedback) {
  auto box = std::make_unique<FeedbackTipBox>(source_card);
  if (!box->Open(parent, feedback)) return skinui::kModalFailed;
  return box->RunModal();
}

// The exposure start is reported here and the end in the destructor, so every constructed box
// reports both, even one whose Open fails.
FeedbackTipBox::FeedbackTipBox(std::string source_card) : source_card_(std::move(source_card)) {
  ReportDialogExposure(true, card_, source_card_);
}

FeedbackTipBox::~FeedbackTipBox() { ReportDialogExposure(false, card_, source_card_); }

bool FeedbackTipBox::Open(skinui::SkinWindow* parent, const FeedbackSettings& feedback) {
  if (!Create({.owner = parent, .title = ProductWindowTitle()})) return false;
  ApplyFeedbackSettings(feedback);
  return true;
}

int FeedbackTipBox::RunModal() {
  CenterWindow();
  return ShowModal();
}

void FeedbackTipBox::OnLayoutReady() {
  ApplyWindowIcon(*this);
  close_btn_ = RequireControl<skinui::Button>(*this, "close_btn");
  joinkivo_btn_ = RequireControl<skinui::Button>(*this, "joinkivo_btn");
  forum_btn_ = RequireControl<skinui::Button>(*this, "forum_btn");
  diagnosis_option_ = RequireControl<skinui::Option>(*this, "diagnosis_option");
  content_label_ = RequireControl<skinui::Label>(*this, "content_label");
  // The layout's label text is kept as a template, so ApplyFeedbackSettings can fill in the group
  // number afresh.
  content_template_ = content_label_->text();
}

// Needs content_label_ and content_template_ already set by OnLayoutReady.
void FeedbackTipBox::ApplyFeedbackSettings(const FeedbackSettings& feedback) {
  feedback_ = feedback;
  content_label_->SetText(FillTemplate(content_template_, feedback_.group_number));
}

void FeedbackTipBox::Notify(const skinui::Notification& n) {
  if (n.type != skinui::NotifyType::kClick || !n.sender) return;
  // The diagnosis choice is read before closing, and the same choice goes both to the opened page
  // and to the click event's setup parameter; the close button reports no parameters.
  const bool with_diagnosis = diagnosis_option_->selected();
  const EventParams setup{{"setup", with_diagnosis ? "enable" : "disable"}};
  if (n.sender == close_btn_) {
    Close(kDialogCloseButton);
    ReportDialogClick(card_, "close_btn", source_card_, {});
  } else if (n.sender == joinkivo_btn_) {
    Close(kDialogConfirm);
    OpenUrlWithDiagnosis(feedback_.group_link, with_diagnosis);
    ReportDialogClick(card_, "joinkivo_btn", source_card_, setup);
  } else if (n.sender == forum_btn_) {
    Close(kDialogCancel);
    OpenFeedbackPage(with_diagnosis);
    ReportDialogClick(card_, "forum_btn", source_card_, setup);
  }
}

}  // namespace installer
