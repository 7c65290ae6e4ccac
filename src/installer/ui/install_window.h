// The main install window: agreement and install button, the custom-install panel (folder,
// three options), a carousel of pictures with the progress line while installing, and the
// hand-over to the store when done. Layout "kelvan_install_ui.xml".
// Threading as InstallUI: UI thread, except the notification entry points and Exit. Its
// background tasks (carousel pictures, waiting for the store) touch only what they share
// with the window and reach it by posted messages.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "installer/ui/install_ui.h"
#include "skinui/image.h"

namespace installer {

// The carousel's pictures, shared by the window and the task that decodes the built-in ones
// and fetches and decodes the downloaded ones, so that a switch only shows a picture. The
// task sets an item's path and picture first and its ready flag last, so a ready item is
// complete for whoever sees the flag; the same for the built-in pictures.
struct CarouselPictures {
  struct Item {
    std::string url;
    std::filesystem::path path;
    skinui::ImagePtr image;  // null when the file is no picture
    std::atomic<bool> ready{false};
  };
  std::vector<std::unique_ptr<Item>> items;  // fixed when the window is made
  std::atomic<size_t> attempted{0};          // items whose download is over, either way
  bool AllReady() const;

  static constexpr int kBuiltIn = 4;
  std::array<std::vector<uint8_t>, kBuiltIn> built_in_bytes;  // read from the skin when the window is made
  std::array<skinui::ImagePtr, kBuiltIn> built_in;
  std::atomic<bool> built_in_ready{false};
};

class InstallWindow : public InstallUI {
 public:
  static constexpr uint32_t kCarouselTimerId = 1;
  static constexpr int kClientWidth = 664;
  static constexpr int kClientHeight = 480;
  static constexpr int kCustomClientHeight = 580;

  // Reads the run configuration; starts the carousel download when it names pictures.
  explicit InstallWindow(WindowServices services = DefaultWindowServices());
  ~InstallWindow() override;

  std::string WindowClassName() const override { return "kelvane_install"; }
  std::string LayoutName() const override { return "kelvan_install_ui.xml"; }

  // Open, then RunModal when the window is to be shown.
  void Exec() override;
  // Creates the window and shows the first card, or, when the product is installed already,
  // runs the completion without showing anything. True when the window is to run.
  bool Open();
  // Brings the window to the front and runs it until it closes; returns the close code.
  int RunModal();

  void HandleInstallState(const InstallStateRecord& record) override;
  void HandleAppState(const AppStateRecord& record) override;

  // What tests look at (UI thread).
  int carousel_index() const { return carousel_index_; }
  const CarouselPictures& carousel() const { return *carousel_; }
  // A folder chooser is open: the window is disabled until it answers.
  bool choosing_folder() const { return chooser_answer_ != nullptr; }
  // The app-install variant (the store installs an app after the runtime) and an SDK source.
  static bool IsAppInstallVariant();
  static bool IsSdkSource();

 protected:
  void OnLayoutReady() override;
  void OnFeedbackConfigReady() override;
  void SetMainButtonState(bool enabled) override;
  void HandleWindowMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled) override;
  void OnControlNotify(const skinui::Notification& n) override;

  // `from` is a copy: callers pass the current card, which this changes.
  void SwitchCard(std::string from, const char* to, bool automatic = false);
  // Reports the click and opens the chooser.
  void OnClickButtonBrowse();
  // Opens the chooser: on a task of its own (the window stays live and disabled until the
  // answer arrives as kMsgFolderChosen), or here when it shows a window of this program.
  void OpenFolderChooser();
  // The chooser's answer: the "Kelvane" folder, the location check and its tips.
  void OnFolderChosen(std::optional<std::filesystem::path> chosen);
  void OnInstall();
  void OnOptionClick(skinui::Option* option);
  void ShowLogo();
  void ShowCarouselPicture(int index);
  void Complete();
  void StartWaitForStore();

 private:
  // The picture's name (as bk_image() reports it) and, when already decoded, the picture.
  std::pair<std::string, skinui::ImagePtr> PictureFor(int index) const;

  skinui::Button* mini_btn_ = nullptr;
  skinui::Container* display_card_ = nullptr;
  skinui::Container* main_display_card_ = nullptr;
  skinui::Container* main_logo_card_ = nullptr;
  skinui::Container* app_logo_card_ = nullptr;
  skinui::Label* app_install_name_label_ = nullptr;
  skinui::Label* app_install_tips_label_ = nullptr;
  skinui::Container* installing_display_card_ = nullptr;
  std::array<skinui::Button*, 4> carousel_btns_{};
  skinui::Button* expand_btn_ = nullptr;
  skinui::Button* expand_label_ = nullptr;
  skinui::Container* custom_install_card_ = nullptr;
  skinui::Edit* install_path_edit_ = nullptr;
  skinui::Button* browse_btn_ = nullptr;
  skinui::Option* start_menu_option_ = nullptr;
  skinui::Option* desktop_link_option_ = nullptr;
  skinui::Option* auto_start_option_ = nullptr;
  skinui::Button* feedback_icon_ = nullptr;
  skinui::Button* feedback_label_ = nullptr;
  skinui::Container* install_complete_card_ = nullptr;
  skinui::Button* complete_btn_ = nullptr;

  int carousel_index_ = 0;
  std::string feedback_label_template_;
  const bool auto_complete_ = true;
  bool install_started_ = false;
  std::shared_ptr<CarouselPictures> carousel_;
  // The answer of an open chooser, handed from its task to the UI thread; null when none is open.
  struct ChooserAnswer {
    std::mutex mu;
    std::optional<std::filesystem::path> folder;
  };
  std::shared_ptr<ChooserAnswer> chooser_answer_;
};

}  // namespace installer
