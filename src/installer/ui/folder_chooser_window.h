// The folder chooser of last resort: when the desktop offers neither the portal's chooser nor
// zenity, the browse button asks in a small window of the installer's own, where the person
// types (or pastes) the folder's full path. `InstallerFolderChooser` picks the desktop's
// chooser when there is one (which may wait on any thread) and this window otherwise (UI
// thread only; Choose then runs the window's modal loop until the person answers).
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/folder_chooser.h"
#include "skinui/skinui.h"

namespace installer {

class FolderChooserWindow : public skinui::SkinWindow {
 public:
  // Creates the window over parent (may be null) with `start` in its text field; false when
  // the layout cannot be built. RunModal then runs it until it closes and returns the folder,
  // or nullopt when the person cancelled or closed it.
  bool Open(skinui::SkinWindow* parent, const std::string& title, const std::filesystem::path& start);
  std::optional<std::filesystem::path> RunModal();

  // What the person typed as a folder: spaces around it dropped, then the rule of the desktop
  // choosers' answers (platform::AcceptChosenFolder); nullopt when it is not a folder path.
  static std::optional<std::filesystem::path> Accept(const std::string& typed);

  std::string WindowClassName() const override { return "kelvane_install_folder_chooser"; }
  std::string LayoutName() const override { return "kelvan_folder_chooser.xml"; }

 private:
  void OnLayoutReady() override;
  void Notify(const skinui::Notification& n) override;
  void TryConfirm();

  skinui::Button* close_btn_ = nullptr;
  skinui::Button* confirm_btn_ = nullptr;
  skinui::Button* cancel_btn_ = nullptr;
  skinui::Label* title_label_ = nullptr;
  skinui::Label* hint_label_ = nullptr;
  skinui::Edit* folder_edit_ = nullptr;
  std::optional<std::filesystem::path> chosen_;
};

// The browse button's chooser: the system's (portal, zenity, or a test's answer file) when
// it is available, the window above otherwise, and from the first time none of the system's
// could be shown. Logs which chooser answered. Choose may run on any thread.
class InstallerFolderChooser final : public platform::FolderChooser {
 public:
  // On another thread than the UI thread, a call where no system chooser could be shown
  // answers nullopt; RunsOnUiThread() is then true and the next call asks in the window.
  std::optional<std::filesystem::path> Choose(const platform::FolderChooserRequest& request) override;
  // True when the desktop has no chooser of its own (or none could be shown), so that this
  // program's window asks.
  bool RunsOnUiThread() const override;

 private:
  std::atomic<bool> desktop_failed_{false};
};

}  // namespace installer
