/*
 * Runs the installer's main window, from the start card through the installing card with its
 * picture carousel to completion. The constructor starts a background task that decodes the
 * built-in carousel pictures and downloads the configured ones into a shared CarouselPictures
 * object; the UI thread reads it only through acquire loads of its ready flags. OnLayoutReady
 * fetches the named controls that every later handler dereferences, so it must run before any
 * click or message arrives. Clicks, install-state records and app-state records drive SwitchCard,
 * whose Start, Custom, Installing and Complete transitions end in Complete and Exit. The folder
 * chooser and the wait for the store run as background tasks and report back by posting window
 * messages, so their results are handled on the UI thread.
 */
#include "installer/ui/install_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>

#include "base/logger.h"
#include "base/settings.h"
#include "installer/engine/background_tasks.h"
#include "installer/engine/disk_volumes.h"
#include "installer/run/global_config.h"
#include "installer/engine/install_result.h"
#include "installer/services/installer_events.h"
#include "installer/engine/product_locations.h"
#include "platform/owned_files.h"
#include "platform/private_files.h"
#include "skinui/app.h"
#include "skinui/skin.h"

namespace installer {
namespace fs = std::filesystem;

namespace {

// Turns a flag into the word sent with click reports for option states.
const char* EnableText(bool on) { return on ? "enable" : "disable"; }

// Gives the skin member name for built-in picture i, e.g. 2 gives "img/carousel_2.png". PictureFor
// uses the same name as the key of the displayed image.
std::string BuiltInPicture(int index) { return fmt::format("img/carousel_{}.png", index); }

// Sleeps `period` unless the stop token fires first; false when stopped.
bool SleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds period) {
  // The mutex and condition variable are local and nothing notifies them; they exist only so
  // wait_for can block until the period ends or the stop token fires.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The predicate always returns false, so wait_for returns false both on timeout and on a stop
  // request. The stop_requested check tells the two apart, so the result is true only when the
  // full period passed.
  return !cv.wait_for(lk, stop, period, [] { return false; }) && !stop.stop_requested();
}

// Decodes the built-in pictures, then (with a folder) fetches the downloaded ones into a
// fresh private folder "<install-resources>/<channel>_<app>" and decodes them.
void PrepareCarousel(std::stop_token stop, const std::shared_ptr<CarouselPictures>& pictures, const fs::path& dir,
                     const std::function<bool(const std::string&, const fs::path&)>& download) {
  // Built-ins are decoded first, so the installing card can show decoded pictures while downloads
  // are still running. A stop request during this loop leaves built_in_ready false, and PictureFor
  // then has the skin load each picture by name.
  for (int i = 0; i < CarouselPictures::kBuiltIn; ++i) {
    if (stop.stop_requested()) return;
    auto& bytes = pictures->built_in_bytes[static_cast<size_t>(i)];
    pictures->built_in[static_cast<size_t>(i)] = skinui::DecodeImage(bytes);
    // Swapping with an empty vector frees the raw bytes' storage once they are decoded, which
    // clear alone would not do.
    std::vector<uint8_t>().swap(bytes);
  }
  // This release pairs with the acquire load in PictureFor, so once the UI thread sees true, every
  // built_in entry written above is visible to it.
  pictures->built_in_ready.store(true, std::memory_order_release);
  // With no folder or no configured downloads, the items' ready flags stay false, so AllReady is
  // false whenever items exist and the carousel keeps its built-in pictures.
  if (dir.empty() || pictures->items.empty()) return;
  // Removes our own earlier folder (never following a link in it) and makes it again, 0700.
  platform::FileStatus made = platform::MakeFreshPrivateDir(dir);
  // If the folder cannot be made, no item is attempted and every ready flag stays false.
  if (!made.ok()) {
    KLOG("carousel folder {} not made: {}", dir.string(), made.message);
    return;
  }
  // Each item's file is named by its index, e.g. item 1 is written to "<dir>/carousel_1.png".
  for (size_t i = 0; i < pictures->items.size(); ++i) {
    if (stop.stop_requested()) return;
    CarouselPictures::Item& item = *pictures->items[i];
    item.path = dir / fmt::format("carousel_{}.png", i);
    platform::RemoveOwnNonFolder(item.path);
    // A missing download callback counts as a failure. The file must then also be a regular file;
    // the error_code overload keeps a failed check from throwing.
    bool ok = download && download(item.url, item.path);
    std::error_code ec;
    ok = ok && fs::is_regular_file(item.path, ec);
    if (!ok) KLOG("carousel picture {} not downloaded", i);
    if (ok) item.image = skinui::LoadImageFile(item.path.string());
    // The release store publishes path and image before ready reads true. attempted counts
    // failures as well as successes.
    item.ready.store(ok, std::memory_order_release);
    pictures->attempted.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace

// Is true only when every downloaded item succeeded. all_of on an empty list is true, but
// PictureFor also requires the index to be inside items, so with no items the built-ins are used.
bool CarouselPictures::AllReady() const {
  return std::all_of(items.begin(), items.end(),
                     [](const auto& item) { return item->ready.load(std::memory_order_acquire); });
}

// Is true for a non-empty app_id that lacks the given prefix, with a pull-up type other than 2. It
// picks the app logo, the app button images and the hand-off to the store.
bool InstallWindow::IsAppInstallVariant() {
  const GlobalConfig& cfg = Config();
  return !cfg.app_id.empty() && !cfg.app_id.starts_with("com.pczebsdk.install.") && cfg.app_pullup_type != 2;
}

bool InstallWindow::IsSdkSource() { return Config().source_trace == "PczebSdk"; }

InstallWindow::InstallWindow(WindowServices services)
    : InstallUI(std::move(services)), carousel_(std::make_shared<CarouselPictures>()) {
  const GlobalConfig& cfg = Config();
  // installer_share_ scales download progress. With share 0.18, a 50% download shows 9; with
  // priority 0 the download fills the whole bar.
  installer_share_ = cfg.install_priority != 0 ? 0.18 : 1.0;
  // A repair goes straight to its work, in the folders the product is in.
  auto_start_ = cfg.install_mode == 1 || cfg.repair;
  // One item per configured URL. The items vector is filled here, before the task starts, and is
  // never resized afterwards; the task and the UI thread then only touch the items' own fields.
  for (const auto& item : cfg.carousel_items) {
    carousel_->items.push_back(std::make_unique<CarouselPictures::Item>());
    carousel_->items.back()->url = item.url;
  }
  for (int i = 0; i < CarouselPictures::kBuiltIn; ++i) {
    // A missing skin member leaves that slot's bytes empty. Only raw bytes are read here; decoding
    // is left to the background task.
    if (auto bytes = skinui::Skin::Current().ReadMember(BuiltInPicture(i)))
      carousel_->built_in_bytes[static_cast<size_t>(i)] = std::move(*bytes);
  }
  fs::path dir;
  if (!carousel_->items.empty()) {
    const fs::path resources = ProductLocations::Current().TempProductDir(kTempInstallResources);
    if (resources.empty()) {
      KLOG("no install-resources folder: the carousel keeps its built-in pictures");
    } else {
      // The folder is named by channel and app, e.g. channel "c1" with app "a" gives "c1_a"; an
      // empty app_id uses a fixed name instead.
      dir = resources / fmt::format("{}_{}", cfg.channel_id, cfg.app_id.empty() ? "Kelvane" : cfg.app_id);
    }
  }
  // The task captures copies of the shared pointer, the folder and the download function, not
  // this, so the pictures stay alive for as long as the task runs.
  auto started = BackgroundTasks().Start(
      "carousel pictures", [pictures = carousel_, dir, download = this->services().download_picture](
                               std::stop_token stop) { PrepareCarousel(stop, pictures, dir, download); });
  if (started == 0) KLOG("carousel task not started: the process is ending");
}

InstallWindow::~InstallWindow() = default;

// ---- Exec --------------------------------------------------------------------------------------

void InstallWindow::Exec() {
  // Open returns false when the window could not be created or when the product is already
  // installed, so the modal loop runs only for a window that is shown.
  if (Open()) RunModal();
}

bool InstallWindow::Open() {
  if (!Create({.title = display_name_})) {
    KLOG("main window not created");
    // Nothing was installed: the run must not end as a success.
    record_.SetCodeIfNone(InstallResult::kNoFrontEnd);
    return false;
  }
  ApplyWindowIcon(*this);
  CenterWindow();
  // Here an installed product goes straight to Complete, which ends the run without showing a
  // card.
  if (ProductLocations::Current().IsProductInstalled()) {
    KLOG("kelvane already install");
    Complete();
    return false;
  }
  // The start card is set even for auto-start, so that SwitchCard in OnInstall has kCardStart as
  // its from card.
  SetCard(kCardStart, auto_start_);
  ReportCardExposure(true, kCardStart, automatic_);
  if (auto_start_) {
    OnInstall();
  } else {
    ShowLogo();
    // The install button starts out enabled only when the authorization option is selected.
    SetMainButtonState(authorize_option_->selected());
    install_start_card_->SetVisible(true);
    custom_install_card_->SetVisible(false);
  }
  return true;
}

int InstallWindow::RunModal() {
  Show(true);
  BringToFront();
  return ShowModal();
}

// ---- After layout --------------------------------------------------------------------------------

void InstallWindow::OnLayoutReady() {
  // The base class runs first. The controls are fetched by name afterwards, and the handlers below
  // use these pointers without checking them.
  InstallUI::OnLayoutReady();
  mini_btn_ = RequireControl<skinui::Button>(*this, "mini_btn");
  display_card_ = RequireControl<skinui::Container>(*this, "display_card");
  main_display_card_ = RequireControl<skinui::Container>(*this, "main_display_card");
  main_logo_card_ = RequireControl<skinui::Container>(*this, "main_logo_card");
  app_logo_card_ = RequireControl<skinui::Container>(*this, "app_logo_card");
  app_install_name_label_ = RequireControl<skinui::Label>(*this, "app_install_name_label");
  app_install_tips_label_ = RequireControl<skinui::Label>(*this, "app_install_tips_label");
  installing_display_card_ = RequireControl<skinui::Container>(*this, "installing_display_card");
  // Fetches "carousel_0_btn", "carousel_1_btn" and so on, one per slot of carousel_btns_.
  for (size_t i = 0; i < carousel_btns_.size(); ++i)
    carousel_btns_[i] = RequireControl<skinui::Button>(*this, fmt::format("carousel_{}_btn", i).c_str());
  expand_btn_ = RequireControl<skinui::Button>(*this, "expand_btn");
  expand_label_ = RequireControl<skinui::Button>(*this, "expand_label");
  custom_install_card_ = RequireControl<skinui::Container>(*this, "custom_install_card");
  install_path_edit_ = RequireControl<skinui::Edit>(*this, "install_path_edit");
  browse_btn_ = RequireControl<skinui::Button>(*this, "browse_btn");
  start_menu_option_ = RequireControl<skinui::Option>(*this, "start_menu_option");
  desktop_link_option_ = RequireControl<skinui::Option>(*this, "desktop_link_option");
  auto_start_option_ = RequireControl<skinui::Option>(*this, "auto_start_option");
  feedback_icon_ = RequireControl<skinui::Button>(*this, "feedback_icon");
  feedback_label_ = RequireControl<skinui::Button>(*this, "feedback_label");
  install_complete_card_ = RequireControl<skinui::Container>(*this, "install_complete_card");
  complete_btn_ = RequireControl<skinui::Button>(*this, "complete_btn");

  RequireControl<skinui::Label>(*this, "title_tag_label")->SetVisible(false);
  mini_btn_->SetPadding({498, 16, 0, 0});  // keeps its place without the tag beside it
  RequireControl<skinui::Label>(*this, "main_logo_tag_label")->SetVisible(false);

  const GlobalConfig& cfg = Config();
  install_path_edit_->SetText(cfg.install_dir.string());
  // The options are loaded from the config without notifying, so the preset values are not handled
  // as a person's changes.
  start_menu_option_->Select(cfg.create_start_menu_link != 0, /*notify=*/false);
  desktop_link_option_->Select(cfg.create_desktop_link != 0, /*notify=*/false);
  auto_start_option_->Select(cfg.auto_start_market != 0, /*notify=*/false);

  // The skin's text is kept as a template, so each later OnFeedbackConfigReady can fill it again
  // with a new group number instead of overwriting the filled text.
  feedback_label_template_ = feedback_label_->text();
  OnFeedbackConfigReady();
  MarkControlsReady();
}

void InstallWindow::OnFeedbackConfigReady() {
  feedback_label_->SetText(FillTemplate(feedback_label_template_, feedback_settings().group_number));
}

void InstallWindow::ShowLogo() {
  // The app logo and app tips show only for the app-install variant from a non-SDK source; every
  // other case gets the main logo.
  if (!IsAppInstallVariant() || IsSdkSource()) {
    main_logo_card_->SetVisible(true);
    app_logo_card_->SetVisible(false);
    return;
  }
  main_logo_card_->SetVisible(false);
  app_logo_card_->SetVisible(true);
  app_install_name_label_->SetText(display_name_);
  // The tip joins the default display name with this app's display name.
  app_install_tips_label_->SetText(fmt::format("安装{}，在电脑端使用{}", kDefaultDisplayName, display_name_));
}

void InstallWindow::SetMainButtonState(bool enabled) {
  // The call is ignored on the installing and complete cards, so the button keeps the state it had
  // when the install started.
  if (card_ != kCardStart && card_ != kCardCustom) return;
  if (IsAppInstallVariant() && !IsSdkSource()) {
    if (enabled)
      install_btn_->SetStateImages("img/main_app_btn_normal.png", "img/main_app_btn_hover.png",
                                   "img/main_app_btn_hover.png");
    else
      install_btn_->SetStateImages("img/main_app_btn_disable.png", "img/main_app_btn_disable.png",
                                   "img/main_app_btn_disable.png");
    install_btn_->SetTextPadding({25, 0, 0, 0});  // room for the icon
  } else if (enabled) {
    install_btn_->SetStateImages("img/main_btn_normal.png", "img/main_btn_hover.png", "img/main_btn_hover.png");
  } else {
    install_btn_->SetStateImages("img/main_btn_disable.png", "img/main_btn_disable.png", "img/main_btn_disable.png");
  }
  install_btn_->SetTextColor(enabled ? 0xFFFFFFFF : 0xFFA9A9A9);
  install_btn_->SetEnabled(enabled);
}

// ---- Messages and clicks ---------------------------------------------------------------------------

void InstallWindow::HandleWindowMessage(uint32_t msg, uintptr_t wparam, intptr_t, bool& handled) {
  // Record messages are tried first; only unhandled messages reach the chooser and store checks.
  if (HandleRecordMessage(msg, wparam)) {
    handled = true;
  } else if (msg == kMsgFolderChosen) {
    handled = true;
    // A folder message that arrives after the answer was already taken is ignored.
    if (!chooser_answer_) return;
    std::optional<fs::path> folder;
    {
      std::lock_guard lk(chooser_answer_->mu);
      // The folder is moved out under the same mutex the chooser task holds while writing it.
      folder = std::move(chooser_answer_->folder);
    }
    // Clearing the answer lets the next chooser open; the window was disabled while the chooser
    // was up.
    chooser_answer_.reset();
    EnableWindow(true);
    BringToFront();
    // None of the desktop's choosers could be shown: the installer's own window asks now.
    if (!folder && services().chooser && services().chooser->RunsOnUiThread()) {
      OpenFolderChooser();
      return;
    }
    OnFolderChosen(std::move(folder));
  } else if (msg == kMsgStoreGone) {
    // The store is gone, so the priority is cleared before completing, as the error states in
    // HandleAppState also do.
    Config().install_priority = 0;
    SwitchCard(card_, kCardComplete);
    handled = true;
  }
}

void InstallWindow::OnControlNotify(const skinui::Notification& n) {
  if (n.type == skinui::NotifyType::kTimer) {
    // Each carousel timer tick advances one picture; ShowCarouselPicture wraps the index.
    if (n.sender == installing_card_ && n.wparam == kCarouselTimerId) ShowCarouselPicture(carousel_index_ + 1);
    return;
  }
  if (n.type != skinui::NotifyType::kClick) return;
  skinui::Control* s = n.sender;
  if (s == close_btn_) {
    Close(1);
  } else if (s == mini_btn_) {
    ReportClick(card_, "mini_btn", {});
    Minimize();
  } else if (s == install_btn_) {
    // The button is disabled at once, and OnInstall's own guard still stops a second start.
    install_btn_->SetEnabled(false);
    OnInstall();
  } else if (s == agreement_label_ || s == policy_label_) {
    OnDocumentLinkClick(s);
  } else if (s == expand_btn_ || s == expand_label_) {
    ReportClick(kCardStart, "expand_btn", {});
    // The expand controls toggle between the start and custom cards.
    SwitchCard(card_, card_ == kCardStart ? kCardCustom : kCardStart);
  } else if (s == browse_btn_) {
    OnClickButtonBrowse();
  } else if (s == authorize_option_) {
    OnAuthorizeClick();
  } else if (s == start_menu_option_ || s == desktop_link_option_ || s == auto_start_option_) {
    OnOptionClick(static_cast<skinui::Option*>(s));
  } else if (s == feedback_icon_ || s == feedback_label_) {
    if (services().feedback_box) services().feedback_box(this, card_, feedback_settings());
    ReportClick(kCardInstalling, s->name(), {});
  } else {
    // A click on a control that is none of the carousel buttons falls through without effect.
    for (size_t i = 0; i < carousel_btns_.size(); ++i)
      if (s == carousel_btns_[i]) ShowCarouselPicture(static_cast<int>(i));
  }
}

void InstallWindow::OnOptionClick(skinui::Option* option) {
  // For example, clicking an option that shows as selected yields on = false.
  const bool on = !option->selected();  // the click comes before the toggle
  GlobalConfig& cfg = Config();
  if (option == start_menu_option_) {
    cfg.create_start_menu_link = on;
  } else if (option == desktop_link_option_) {
    cfg.create_desktop_link = on;
    // desktop_link_touched records that the person changed the desktop-link choice.
    cfg.desktop_link_touched = true;
  } else {
    cfg.auto_start_market = on;
  }
  ReportClick(kCardCustom, option->name(), {{"setup", EnableText(on)}});
}

void InstallWindow::OnInstall() {
  // The guard covers both the auto-start path from Open and the button click.
  if (install_started_) {
    KLOG("install already started");
    return;
  }
  install_started_ = true;
  SwitchCard(card_, kCardInstalling, auto_start_);
  GlobalConfig& cfg = Config();
  // The edit and options are read back as the final choices, overriding the per-click values from
  // OnOptionClick.
  cfg.install_dir = install_path_edit_->text();
  cfg.create_desktop_link = desktop_link_option_->selected();
  cfg.create_start_menu_link = start_menu_option_->selected();
  cfg.auto_start_market = auto_start_option_->selected();
  if (!task()) {
    KLOG("no install task");
  } else {
    // The install thread starts after the first frame, so the installing card is painted before
    // the work begins.
    AfterFirstFrame([this] {
      if (!StartInstallThread()) KLOG("install not started");
    });
  }
  ReportClick(kCardStart, "install_btn",
              {{"setup_create_start_menu_link", EnableText(cfg.create_start_menu_link != 0)},
               {"setup_create_desktop_link", EnableText(cfg.create_desktop_link != 0)},
               {"setup_auto_start_market", EnableText(cfg.auto_start_market != 0)}},
              auto_start_);
}

// ---- Cards -----------------------------------------------------------------------------------------

void InstallWindow::SwitchCard(std::string from, const char* to, bool automatic) {
  // A switch to the same card changes nothing. Otherwise card_ is set and automatic_ cleared
  // before any branch runs, so a pair with no branch below only relabels card_.
  if (from == to) return;
  const std::string target = to;
  card_ = to;
  automatic_ = false;
  // Both the start and the custom route into the installing card share this step. It shows picture
  // 0 at once and then lets the timer advance the carousel.
  auto enter_installing = [&] {
    main_display_card_->SetVisible(false);
    install_start_card_->SetVisible(false);
    installing_display_card_->SetVisible(true);
    installing_card_->SetVisible(true);
    {
      auto [name, image] = PictureFor(0);
      display_card_->SetBkImage(name, std::move(image));
    }
    // The configured interval is kept between 1 ms and one hour, e.g. 0 becomes 1 and 5000000
    // becomes 3600000.
    const int64_t interval = std::clamp<int64_t>(base::settings::Get(base::settings::kCarouselIntervalMs), 1, 3600000);
    SetTimer(installing_card_, kCarouselTimerId, static_cast<uint32_t>(interval));
    ReportCardExposure(false, kCardStart, automatic);
    ReportCardExposure(true, kCardInstalling, false);
  };
  if (from == kCardStart && target == kCardCustom) {
    // The custom card needs a taller client area; the way back restores the normal height.
    SetClientSize(kClientWidth, kCustomClientHeight);
    main_card_->SetBkImage("img/bkg_custom_install.png");
    expand_btn_->SetStateImages("img/expand_up_btn_normal.png", "img/expand_up_btn_hover.png",
                                "img/expand_up_btn_hover.png");
    custom_install_card_->SetVisible(true);
    ReportCardExposure(true, kCardCustom, false);
  } else if (from == kCardCustom && target == kCardStart) {
    SetClientSize(kClientWidth, kClientHeight);
    main_card_->SetBkImage("img/bkg_main.png");
    expand_btn_->SetStateImages("img/expand_down_btn_normal.png", "img/expand_down_btn_hover.png",
                                "img/expand_down_btn_hover.png");
    install_start_card_->SetVisible(true);
    custom_install_card_->SetVisible(false);
    ReportCardExposure(false, kCardCustom, false);
  } else if (from == kCardStart && target == kCardInstalling) {
    enter_installing();
  } else if (from == kCardCustom && target == kCardInstalling) {
    SetClientSize(kClientWidth, kClientHeight);
    main_card_->SetBkImage("img/bkg_main.png");
    custom_install_card_->SetVisible(false);
    ReportCardExposure(false, kCardCustom, false);
    enter_installing();
  } else if (from == kCardInstalling && target == kCardComplete) {
    // The timer is killed before Complete, so no carousel tick arrives after completion.
    KillTimer(installing_card_, kCarouselTimerId);
    ReportCardExposure(false, kCardInstalling, false);
    Complete();
  }
}

// ---- Carousel --------------------------------------------------------------------------------------

std::pair<std::string, skinui::ImagePtr> InstallWindow::PictureFor(int index) const {
  const size_t b = static_cast<size_t>(index);
  // Downloaded pictures are used only when all of them are ready, so the carousel never mixes the
  // two sets; e.g. with 4 items and 3 ready, the built-ins show.
  if (carousel_->items.size() > b && carousel_->AllReady()) {
    const CarouselPictures::Item& item = *carousel_->items[b];
    return {item.path.string(), item.image};
  }
  std::string name = BuiltInPicture(index);
  // The decoded built-in is used only after the background task has published built_in_ready.
  if (b < carousel_->built_in.size() && carousel_->built_in_ready.load(std::memory_order_acquire)) {
    return {std::move(name), carousel_->built_in[b]};
  }
  // Not decoded yet: the skin decodes it here, once.
  skinui::ImagePtr image = skinui::Skin::Current().LoadImage(name);
  return {std::move(name), std::move(image)};
}

void InstallWindow::ShowCarouselPicture(int index) {
  // The current button is unhighlighted before the index moves.
  carousel_btns_[carousel_index_]->SetBkImage("img/carousel_disable_btn.png");
  // Wraps any index into 0..3, e.g. 4 gives 0 and -1 gives ((-1 % 4) + 4) % 4 = 3.
  const int b = ((index % 4) + 4) % 4;
  carousel_btns_[b]->SetBkImage("img/carousel_enable_btn.png");
  skinui::StretchWork work("carousel switch");
  auto [name, image] = PictureFor(b);
  display_card_->SetBkImage(name, std::move(image));
  // The index is stored last; the next timer tick adds one to it.
  carousel_index_ = b;
}

// ---- Install states --------------------------------------------------------------------------------

void InstallWindow::HandleInstallState(const InstallStateRecord& record) {
  // States the shared base class handles never reach this switch.
  if (HandleCommonInstallState(record)) return;
  switch (record.state) {
    case kStateDownloading: {
      // A missing percent counts as 0. Otherwise it is scaled by the share, e.g. 40 × 0.18 = 7.2.
      const double shown = record.percent.value_or(0) * installer_share_;
      ShowProgress(DownloadProgressText(shown, ComponentTypeName(record.component_type)), shown);
      break;
    }
    case kStateInstalling:
      ShowText(InstallProgressText(verb_, ComponentTypeName(record.component_type)));
      // While installing, the bar holds at the end of the download's share, e.g. 18 when the share
      // is 0.18.
      SetBar(installer_share_ * 100);
      break;
    case kStateFinished:
      // An app variant with priority 1 is handed to the store and waited on. A failed hand-off is
      // only logged, and the wait still starts.
      if (IsAppInstallVariant() && Config().install_priority == 1) {
        if (!services().hand_off_app_install || !services().hand_off_app_install())
          KLOG("app install not handed to the store");
        StartWaitForStore();
      } else {
        SwitchCard(card_, kCardComplete);
      }
      break;
    default:
      break;
  }
}

void InstallWindow::StartWaitForStore() {
  // The callbacks and the window id are copied into the task instead of this, and the result comes
  // back as a window message.
  auto running = services().store_running;
  const auto period = services().store_poll_period;
  const skinui::WindowId window = id();
  auto started = BackgroundTasks().Start("wait for store", [running, period, window](std::stop_token stop) {
    // The first check comes only after two periods, one from this sleep and one at the top of the
    // loop. A stop during any sleep returns without posting, and a null running callback ends the
    // loop after one pass.
    if (!SleepUnlessStopped(stop, period)) return;
    do {
      if (!SleepUnlessStopped(stop, period)) return;
    } while (running && running());
    // The window makes the card switch on its own thread.
    skinui::PostWindowMessage(window, kMsgStoreGone);
  });
  if (started == 0) KLOG("wait-for-store task not started: the process is ending");
}

void InstallWindow::HandleAppState(const AppStateRecord& record) {
  GlobalConfig& cfg = Config();
  // Another app's progress is not this window's.
  if (record.app_id != cfg.app_id) return;
  // The engine's progress is shown under a fixed component name; anything else uses the app's
  // display name.
  const std::string name = record.is_installing_engine ? "虚拟化组件" : display_name_;
  const std::string& state = record.state;
  if (state == "app_downloading") {
    // Text that strtod cannot parse counts as 0 percent.
    const double shown = AppDownloadPercent(std::strtod(record.progress.c_str(), nullptr), installer_share_);
    ShowProgress(DownloadProgressText(shown, name), shown);
  } else if (state == "app_download_complete") {
    // The record's app_type is used when it is present, otherwise the configured one; type 1 gets
    // its own text.
    ShowText(record.app_type.value_or(cfg.app_type) == 1 ? "正在启动虚拟化组件，请稍候..."
                                                         : DownloadProgressText(100, name));
  } else if (state == "app_install_start" || state == "app_installing") {
    ShowText(InstallProgressText(verb_, name));
  } else if (state == "app_install_complete") {
    SwitchCard(card_, kCardComplete);
  } else if (state == "app_download_error" || state == "app_install_error") {
    cfg.install_priority = 0;
    SwitchCard(card_, kCardComplete);
  } else if (state == "app_download_pause" || state == "app_download_removed" || state == "kelvane_store_exit") {
    // A pause, a removed download or an exit of the store closes the window with the same code as
    // the close button.
    Close(1);
  }
}

// ---- Completion ------------------------------------------------------------------------------------

void InstallWindow::Complete() {
  // Complete is reached from Open when the product is already installed, and from SwitchCard on
  // leaving the installing card. Exit comes last, after the shortcuts, the product mark, the
  // report and the store pull-up.
  SetCard(kCardComplete, auto_complete_);
  ReportCardExposure(true, kCardComplete, automatic_);
  if (services().create_shortcuts) services().create_shortcuts();
  MarkProductComplete();
  ReportClick(kCardComplete, "complete_btn", {}, automatic_);
  // The store is pulled up only when pullup_type is nonzero and a callback exists.
  if (Config().pullup_type != 0 && services().pull_up_store) services().pull_up_store(IsAppInstallVariant());
  Exit();
}

// ---- Browse ----------------------------------------------------------------------------------------

void InstallWindow::OnClickButtonBrowse() {
  ReportClick(kCardCustom, "browse_btn", {});
  OpenFolderChooser();
}

void InstallWindow::OpenFolderChooser() {
  if (!services().chooser) {
    KLOG("no folder chooser");
    return;
  }
  // A second open while an answer is pending is ignored.
  if (chooser_answer_) return;  // one chooser at a time
  platform::FolderChooserRequest request;
  request.parent_x11_window = x11_window();  // the chooser stays over this window
  platform::FolderChooser* chooser = services().chooser;
  // A chooser that runs on the UI thread blocks here, and its answer is handled at once without a
  // message.
  if (chooser->RunsOnUiThread()) {
    OnFolderChosen(chooser->Choose(request));
    return;
  }
  // The person may take minutes: the window keeps painting and answering the window manager
  // meanwhile, and ignores input as a window under a modal dialog does.
  auto answer = std::make_shared<ChooserAnswer>();
  chooser_answer_ = answer;
  EnableWindow(false);
  const skinui::WindowId window = id();
  // The task holds its own reference to the answer, so the answer stays valid even if the window
  // closes first; only the post then fails.
  auto started = BackgroundTasks().Start("folder chooser", [chooser, request, answer, window](std::stop_token) {
    std::optional<fs::path> folder = chooser->Choose(request);
    {
      std::lock_guard lk(answer->mu);
      answer->folder = std::move(folder);
    }
    if (!skinui::PostWindowMessage(window, kMsgFolderChosen)) KLOG("folder chooser answered after its window closed");
  });
  // If the task cannot start, the pending state is undone so the window is not left disabled.
  if (started == 0) {
    KLOG("folder chooser not started: the process is ending");
    chooser_answer_.reset();
    EnableWindow(true);
  }
}

void InstallWindow::OnFolderChosen(std::optional<fs::path> chosen) {
  // A cancelled chooser leaves the edit unchanged.
  if (!chosen) return;
  fs::path path = *chosen;
  // The "Kelvane" folder goes inside a folder that exists or could be made (its nearest
  // existing parent is a folder). Nothing is created here: that is the install's job.
  std::error_code ec;
  fs::path probe = path;
  // Walks up to the nearest existing ancestor and stops at the root, whose parent is itself. E.g.
  // "/data/new/sub" with only "/data" existing probes "/data", a folder, so the fixed name is
  // appended to "/data/new/sub". A chosen path that is a file gets no subfolder.
  while (!probe.empty() && !fs::exists(probe, ec) && probe.has_parent_path() && probe.parent_path() != probe)
    probe = probe.parent_path();
  if (fs::is_directory(probe, ec)) path /= "Kelvane";

  GlobalConfig& cfg = Config();
  platform::VolumeSource* volumes = services().volumes;
  // The mount that holds the folder, whatever file system it is: tmpfs, network and FUSE
  // folders get the tip as much as a USB stick does.
  const std::optional<platform::VolumeInfo> info = volumes ? volumes->VolumeHolding(path) : std::nullopt;
  const std::string volume = info ? info->mount_point : std::string();
  if (info) {
    KLOG("chosen folder {} is on {} ({}, {}{})", path.string(), info->mount_point, info->fs_type,
         info->fixed ? "fixed" : "not fixed", info->usb ? ", usb" : "");
    const bool removable = !info->fixed || info->usb;
    // A removable or non-native volume shows the tip and returns before the path is written to the
    // edit.
    if (removable || !platform::IsNativeFileSystem(info->fs_type)) {
      if (services().message_box)
        services().message_box(this, kCardRemovableTip, card_, "安装建议",
                               fmt::format("该目录所在的{}盘是移动硬盘或者不是 NTFS 格式分区，可能会导致安装失败，"
                                           "建议选择其他硬盘分区（NTFS 格式且为本地硬盘）",
                                           volume),
                               feedback_settings(), "确定", "");
      return;
    }
  }
  install_path_edit_->SetText(path.string());
  // The SSD tip shows only when the volume is known, a recommended SSD is configured, the volume
  // is not that drive and it is not in ssd_drives. The path is applied either way.
  if (volume.empty() || cfg.recommended_ssd_drive.empty() || volume == cfg.recommended_ssd_drive) return;
  if (std::find(cfg.ssd_drives.begin(), cfg.ssd_drives.end(), volume) != cfg.ssd_drives.end()) return;
  if (services().message_box)
    services().message_box(this, kCardSsdTip, card_, "安装建议",
                           fmt::format("该目录位于机械硬盘{}盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘{}盘，"
                                       "以获得更流畅的体验",
                                       volume, cfg.recommended_ssd_drive),
                           feedback_settings(), "确定", "");
}

}  // namespace installer
