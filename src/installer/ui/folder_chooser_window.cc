/*
 * Lets the person pick a folder. InstallerFolderChooser first tries the desktop's own chooser, and
 * once none answers it switches for good to FolderChooserWindow. That window is a modal box where
 * a typed path is trimmed and checked by the platform's rule; a bad path gets a red hint instead
 * of an answer. The window keeps its answer in chosen_, which RunModal returns after the modal
 * loop ends.
 */
#include "installer/ui/folder_chooser_window.h"

#include "base/logger.h"
#include "installer/ui/message_box.h"

namespace installer {
namespace fs = std::filesystem;

// Only spaces and tabs are trimmed, and an all-blank entry or one with a newline inside gives
// nullopt. For example, "  /home/a  " becomes "/home/a" before platform::AcceptChosenFolder
// decides.
std::optional<fs::path> FolderChooserWindow::Accept(const std::string& typed) {
  // Spaces around a pasted path are the paste's, not the folder's.
  const size_t first = typed.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  const size_t last = typed.find_last_not_of(" \t");
  const std::string text = typed.substr(first, last - first + 1);
  if (text.find('\n') != std::string::npos) return std::nullopt;
  return platform::AcceptChosenFolder(text);
}

bool FolderChooserWindow::Open(skinui::SkinWindow* parent, const std::string& title, const fs::path& start) {
  if (!Create({.owner = parent, .title = ProductWindowTitle()})) {
    KLOG("folder chooser window not created");
    return false;
  }
  if (!title.empty()) title_label_->SetText(title);
  folder_edit_->SetText(start.string());
  return true;
}

std::optional<fs::path> FolderChooserWindow::RunModal() {
  CenterWindow();
  ShowModal();
  return chosen_;
}

void FolderChooserWindow::OnLayoutReady() {
  ApplyWindowIcon(*this);
  close_btn_ = RequireControl<skinui::Button>(*this, "close_btn");
  confirm_btn_ = RequireControl<skinui::Button>(*this, "confirm_btn");
  cancel_btn_ = RequireControl<skinui::Button>(*this, "cancel_btn");
  title_label_ = RequireControl<skinui::Label>(*this, "title_label");
  hint_label_ = RequireControl<skinui::Label>(*this, "hint_label");
  folder_edit_ = RequireControl<skinui::Edit>(*this, "folder_edit");
}

// chosen_ is overwritten on every try, so a failed try leaves nullopt, and a later cancel or close
// then returns nothing.
void FolderChooserWindow::TryConfirm() {
  chosen_ = Accept(folder_edit_->text());
  if (!chosen_) {
    // Stay open and say what is wanted.
    hint_label_->SetText("请输入以 / 开头的完整文件夹路径");
    hint_label_->SetTextColor(0xFFF5222D);
    return;
  }
  Close(kDialogConfirm);
}

void FolderChooserWindow::Notify(const skinui::Notification& n) {
  if (!n.sender) return;
  // Enter in the text field confirms just like the confirm button.
  if (n.type == skinui::NotifyType::kReturn && n.sender == folder_edit_) {
    TryConfirm();
    return;
  }
  if (n.type != skinui::NotifyType::kClick) return;
  if (n.sender == confirm_btn_) {
    TryConfirm();
  } else if (n.sender == cancel_btn_ || n.sender == close_btn_) {
    chosen_.reset();
    Close(n.sender == cancel_btn_ ? kDialogCancel : kDialogCloseButton);
  }
}

std::optional<fs::path> InstallerFolderChooser::Choose(const platform::FolderChooserRequest& request) {
  // desktop_failed_ never resets: after one call where no system chooser answered, later calls
  // skip the desktop and go straight to the window.
  if (!desktop_failed_ && platform::SystemFolderChooserAvailable()) {
    platform::FolderChoice choice = platform::ChooseFolderOnDesktop(request);
    if (!choice.skipped.empty()) KLOG("folder chooser: not asked or not shown: {}", choice.skipped);
    // An empty chooser name means no system chooser answered. A named chooser's answer is final,
    // even when it is no folder.
    if (!choice.chooser.empty()) {
      KLOG("folder chooser: the {} answered {}", choice.chooser, choice.folder ? choice.folder->string() : "no folder");
      return choice.folder;
    }
    // From now on this program's own window asks.
    desktop_failed_ = true;
  }
  // Only the UI thread may run the window's modal loop. Off that thread the call answers nullopt,
  // and because desktop_failed_ is now set, RunsOnUiThread turns true so the caller can ask again
  // on the UI thread.
  if (!skinui::IsUiThread()) {
    KLOG("no desktop folder chooser, and the installer's own window cannot be shown from this thread");
    return std::nullopt;
  }
  KLOG("no desktop folder chooser: asking in the installer's own window");
  FolderChooserWindow window;
  if (!window.Open(skinui::WindowOfX11Id(request.parent_x11_window), request.title, request.start_folder))
    return std::nullopt;
  std::optional<fs::path> folder = window.RunModal();
  KLOG("folder chooser: the installer's own window answered {}", folder ? folder->string() : "no folder");
  return folder;
}

bool InstallerFolderChooser::RunsOnUiThread() const {
  return desktop_failed_ || !platform::SystemFolderChooserAvailable();
}

}  // namespace installer
