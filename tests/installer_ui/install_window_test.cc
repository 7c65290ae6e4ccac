// The main install window in-process: a real window on the test display, clicks posted at
// the controls' positions, records fed as the install task's threads feed them, and the
// events checked at the analytics sink.
#include "installer/ui/install_window.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "installer/engine/install.h"
#include "installer/engine/install_hooks.h"
#include "installer/engine/product_locations.h"
#include "installer/ui/message_box.h"
#include "installer_ui/window_fixture.h"
#include "skinui/app.h"
#include "installer_ui/wm_ping.h"

namespace installer_ui_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using installer::InstallWindow;

class MainWindow : public WindowTest {
 protected:
  std::shared_ptr<InstallWindow> MakeWindow() { return MakeWindow(FakeServices()); }
  std::shared_ptr<InstallWindow> MakeWindow(installer::WindowServices services) {
    auto w = std::make_shared<InstallWindow>(std::move(services));
    return w;
  }
  // Opens the window on its first card and shows it (what Exec does before its loop).
  std::shared_ptr<InstallWindow> OpenWindow(installer::WindowServices services) {
    auto w = MakeWindow(std::move(services));
    EXPECT_TRUE(w->Open());
    w->Show(true);
    PumpFor(50ms);
    return w;
  }
  std::shared_ptr<InstallWindow> OpenWindow() { return OpenWindow(FakeServices()); }

  // Feeds a record from another thread, as the install task does, and waits until the
  // window has handled it.
  static void Feed(InstallWindow& w, const installer::InstallStateRecord& r) {
    std::thread([&] { w.OnInstallState(r); }).join();
    PumpFor(30ms);
  }
  static void FeedApp(InstallWindow& w, const installer::AppStateRecord& r) {
    std::thread([&] { w.OnAppState(r); }).join();
    PumpFor(30ms);
  }
  static std::string Text(const skinui::SkinWindow& w, const std::string& name) {
    return w.Find<skinui::Label>(name)->text();
  }
  static int Bar(const skinui::SkinWindow& w) { return w.Find<skinui::Progress>("installing_progress")->value(); }
  // Straight to the installing card without starting an install thread.
  std::shared_ptr<InstallWindow> InstallingWindow(installer::WindowServices services) {
    config_.install_mode = 1;  // auto-start
    auto w = MakeWindow(std::move(services));
    EXPECT_TRUE(w->Open());
    w->Show(true);
    PumpFor(50ms);
    EXPECT_EQ(w->current_card(), installer::kCardInstalling);
    return w;
  }
};

TEST_F(MainWindow, AgreementEnablesInstallAndCustomInstallResizesTheWindow) {
  auto w = OpenWindow();
  EXPECT_EQ(w->current_card(), installer::kCardStart);
  auto* install_btn = w->Find<skinui::Button>("install_btn");
  EXPECT_FALSE(install_btn->enabled());
  EXPECT_EQ(w->client_size(), (skinui::Size{664, 480}));

  Click(*w, "authorize_option");
  EXPECT_TRUE(install_btn->enabled());
  EXPECT_TRUE(config_.authorize_checked);
  EXPECT_EQ(install_btn->image(skinui::Button::ImageState::kNormal), "img/main_btn_normal.png");

  Click(*w, "expand_btn");
  EXPECT_EQ(w->current_card(), installer::kCardCustom);
  EXPECT_EQ(w->client_size(), (skinui::Size{664, 580}));
  EXPECT_TRUE(w->FindControl("custom_install_card")->IsShown());
  EXPECT_EQ(w->FindControl("main_card")->bk_image(), "img/bkg_custom_install.png");
  EXPECT_EQ(Text(*w, "install_path_edit"), config_.install_dir.string());

  // Turning the desktop link off is kept and reported.
  Click(*w, "desktop_link_option");
  EXPECT_EQ(config_.create_desktop_link, 0);
  EXPECT_TRUE(config_.desktop_link_touched);

  // Installing from the custom card: back to 664×480 on the installing card. The task fails
  // at once (no update service), so the failure text of a network failure shows, in red.
  auto task = std::make_shared<installer::Install>(config_, process_.record(), process_.hooks(), w);
  w->SetTask(task);
  Click(*w, "install_btn");
  EXPECT_EQ(w->current_card(), installer::kCardInstalling);
  EXPECT_EQ(w->client_size(), (skinui::Size{664, 480}));
  EXPECT_FALSE(w->FindControl("custom_install_card")->IsShown());
  EXPECT_TRUE(w->FindControl("installing_card")->IsShown());
  ASSERT_TRUE(PumpUntil([&] { return Text(*w, "installing_precent_label") == "网络下载失败，请检查网络后重新安装"; }, 30s))
      << Text(*w, "installing_precent_label");
  EXPECT_EQ(w->Find<skinui::Label>("installing_precent_label")->text_color(), installer::kFailureTextColor);
  EXPECT_TRUE(w->FindControl("close_btn")->IsShown());

  EXPECT_TRUE(WaitForEvent("dt_clck", {{"card_id", "install_start_card"}, {"element_id", "authorize_option"}, {"setup", "enable"}}));
  EXPECT_TRUE(WaitForEvent("dt_imp", {{"card_id", "custom_install_card"}, {"element_id", "browse_btn"}}));
  EXPECT_TRUE(WaitForEvent("dt_clck", {{"card_id", "custom_install_card"}, {"element_id", "desktop_link_option"}, {"setup", "disable"}}));
  EXPECT_TRUE(WaitForEvent("dt_clck", {{"card_id", "install_start_card"},
                                        {"element_id", "install_btn"},
                                        {"setup_create_desktop_link", "disable"},
                                        {"setup_create_start_menu_link", "enable"}}));
  EXPECT_TRUE(WaitForEvent("dt_imp_end", {{"card_id", "custom_install_card"}, {"element_id", "browse_btn"}}));
  EXPECT_TRUE(WaitForEvent("dt_imp", {{"card_id", "installing_card"}, {"element_id", "feedback_icon"}}));
  w->Exit();
}

TEST_F(MainWindow, AutoAuthorizeChecksTheBoxAndEnablesInstall) {
  config_.auto_authorize = 1;
  auto w = OpenWindow();
  EXPECT_TRUE(w->Find<skinui::Option>("authorize_option")->selected());
  EXPECT_TRUE(w->Find<skinui::Button>("install_btn")->enabled());
  EXPECT_EQ(w->Find<skinui::Button>("install_btn")->text_color(), 0xFFFFFFFFu);
  // Unticking it disables the button again and is reported.
  Click(*w, "authorize_option");
  EXPECT_FALSE(w->Find<skinui::Button>("install_btn")->enabled());
  EXPECT_FALSE(config_.authorize_checked);
  EXPECT_TRUE(WaitForEvent("dt_clck", {{"element_id", "authorize_option"}, {"setup", "disable"}}));
}

TEST_F(MainWindow, FeedbackButtonsOpenTheBoxAndMinimizeIsReported) {
  std::vector<std::string> feedback_sources;
  auto services = FakeServices();
  services.feedback_box = [&](skinui::SkinWindow* parent, const std::string& source, const installer::FeedbackSettings& f) {
    EXPECT_NE(parent, nullptr);
    EXPECT_EQ(f.group_number, "123456");
    feedback_sources.push_back(source);
    return installer::kDialogClosed;
  };
  auto w = InstallingWindow(services);
  ASSERT_TRUE(PumpUntil([&] { return w->feedback_settings().group_number == "123456"; }));
  Click(*w, "feedback_icon");
  Click(*w, "feedback_label");
  EXPECT_EQ(feedback_sources, (std::vector<std::string>{"installing_card", "installing_card"}));
  EXPECT_TRUE(WaitForEvent("dt_clck", {{"card_id", "installing_card"}, {"element_id", "feedback_icon"}}));
  EXPECT_TRUE(WaitForEvent("dt_clck", {{"card_id", "installing_card"}, {"element_id", "feedback_label"}}));
  // (Iconifying needs a window manager, which the test display has not; the report is checked.)
  Click(*w, "mini_btn");
  EXPECT_TRUE(WaitForEvent("dt_clck", {{"card_id", "installing_card"}, {"element_id", "mini_btn"}}));
  w->Exit();
}

TEST_F(MainWindow, CollapsingCustomInstallRestoresTheStartCard) {
  auto w = OpenWindow();
  Click(*w, "expand_label");
  ASSERT_EQ(w->current_card(), installer::kCardCustom);
  Click(*w, "expand_btn");
  EXPECT_EQ(w->current_card(), installer::kCardStart);
  EXPECT_EQ(w->client_size(), (skinui::Size{664, 480}));
  EXPECT_FALSE(w->FindControl("custom_install_card")->IsShown());
  EXPECT_EQ(w->FindControl("main_card")->bk_image(), "img/bkg_main.png");
  EXPECT_EQ(w->Find<skinui::Button>("expand_btn")->image(skinui::Button::ImageState::kNormal),
            "img/expand_down_btn_normal.png");
}

TEST_F(MainWindow, CloseIsLockedDuringSetupsUntilTheTimerUnlocksIt) {
  // Long enough that a slow (sanitized) run still sees the lock before the timer ends it.
  pylora_test::SetNumberSetting(base::settings::kCloseLockMsPerComponent, 1500);
  auto w = InstallingWindow(FakeServices());
  Feed(*w, {installer::kStateInstallStart});
  EXPECT_TRUE(w->close_locked());
  EXPECT_FALSE(w->FindControl("close_btn")->IsShown());
  // The desktop's close is refused without a question.
  ASSERT_TRUE(w->PostDesktopClose());
  PumpFor(100ms);
  EXPECT_FALSE(w->closed());
  EXPECT_TRUE(boxes_.empty());

  // 1500 ms per component (one when there is no task): the timer gives the button back.
  ASSERT_TRUE(PumpUntil([&] { return !w->close_locked(); }, 5s));
  EXPECT_TRUE(w->FindControl("close_btn")->IsShown());

  // A second install stage in the same window locks again but starts no second timer.
  Feed(*w, {installer::kStateInstallStart});
  EXPECT_TRUE(w->close_locked());
  PumpFor(2500ms);
  EXPECT_TRUE(w->close_locked());
  // Only the end of the setups unlocks it now.
  Feed(*w, {installer::kStateInstalled});
  EXPECT_FALSE(w->close_locked());
  EXPECT_TRUE(w->FindControl("close_btn")->IsShown());
  w->Exit();
}

TEST_F(MainWindow, QuitCancelKeepsTheWindowAndConfirmExits) {
  // The real message box, answered by a click on one of its buttons.
  std::string button = "cancel_btn";
  box_override_ = [&](skinui::SkinWindow* parent, const BoxCall& call) {
    installer::TinyMessageBox box(call.card, call.source_card);
    if (!box.Open(parent, call.title, call.text, installer::DefaultFeedbackSettings(), call.confirm, call.cancel))
      return skinui::kModalFailed;
    box.skinui::SkinWindow::Show(true);
    skinui::PumpEvents();
    const skinui::Rect r = box.FindControl(button)->pos();
    box.PostClick((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    return box.RunModal();
  };
  config_.display_name = "Demo";
  config_.install_priority = 1;
  auto w = InstallingWindow(FakeServices());
  Click(*w, "close_btn");
  ASSERT_TRUE(PumpUntil([&] { return boxes_.size() == 1; }));
  EXPECT_EQ(boxes_[0].card, installer::kCardQuit);
  EXPECT_EQ(boxes_[0].source_card, installer::kCardInstalling);
  EXPECT_EQ(boxes_[0].title, "退出安装");
  EXPECT_EQ(boxes_[0].text, "确定要退出安装Demo程序吗？");
  EXPECT_EQ(boxes_[0].confirm, "退出");
  EXPECT_EQ(boxes_[0].cancel, "取消");
  PumpFor(100ms);
  EXPECT_FALSE(w->closed());
  EXPECT_FALSE(w->exit_requested());
  EXPECT_TRUE(WaitForEvent("dt_clck", {{"card_id", "installing_card"}, {"element_id", "close_btn"}}));
  EXPECT_TRUE(WaitForEvent("dt_clck", {{"card_id", "quit_install_card"}, {"element_id", "cancel_btn"}, {"source_card_id", "installing_card"}}));

  button = "confirm_btn";
  Click(*w, "close_btn");
  ASSERT_TRUE(PumpUntil([&] { return w->closed(); }));
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_TRUE(w->exit_requested());
  EXPECT_TRUE(WaitForEvent("dt_clck", {{"card_id", "quit_install_card"}, {"element_id", "confirm_btn"}}));
  EXPECT_TRUE(WaitForEvent("dt_imp_end", {{"card_id", "installing_card"}, {"element_id", "feedback_label"}}));
}

TEST_F(MainWindow, AfterExitACloseClosesWithoutAQuestion) {
  config_.app_id = "com.example.game";
  auto w = InstallingWindow(FakeServices());
  w->SetTask(std::make_shared<installer::Install>(config_, process_.record(), process_.hooks(), w));
  // The store's stop arrives on the IPC thread; the window part of Exit follows on the UI thread.
  std::thread([&] { w->OnUserInstallCtrl({2, std::string("com.example.game"), std::string()}); }).join();
  ASSERT_TRUE(PumpUntil([&] { return w->closed(); }));
  EXPECT_EQ(w->close_code(), 1);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(WaitForEvent("dt_imp_end", {{"card_id", "installing_card"}, {"element_id", "close_btn"}}));
}

TEST_F(MainWindow, ExitDuringALockedSetupStillClosesTheWindow) {
  auto w = InstallingWindow(FakeServices());
  Feed(*w, {installer::kStateInstallStart});
  ASSERT_TRUE(w->close_locked());
  w->Exit();
  ASSERT_TRUE(PumpUntil([&] { return w->closed(); }, 2s));
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(MainWindow, ProgressTextsAndBar) {
  struct Case {
    int install_priority;
    installer::InstallStateRecord record;
    const char* text;
    int bar;
  } cases[] = {
      {0, {installer::kStateDownloading}, "0.00% 正在下载Zebmart组件，请稍候...", 0},
      {0, {installer::kStateDownloading, 2, 42.5}, "42.50% 正在下载虚拟化组件，请稍候...", 42},
      {1, {installer::kStateDownloading, 3, 50.0}, "9.00% 正在下载Android子系统，请稍候...", 9},
      {0, {installer::kStateInstalling, 6}, "正在安装KIVO小程序组件，请稍候...", 100},
      {1, {installer::kStateInstalling}, "正在安装Zebmart组件，请稍候...", 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    config_.install_priority = c.install_priority;
    config_.install_mode = 1;
    auto w = InstallingWindow(FakeServices());
    Feed(*w, c.record);
    EXPECT_EQ(Text(*w, "installing_precent_label"), c.text);
    EXPECT_EQ(Bar(*w), c.bar);
    w->Exit();
    PumpUntil([&] { return w->closed(); });
  }
}

TEST_F(MainWindow, FailureTextFollowsTheResultCode) {
  struct Case {
    installer::InstallTaskState state;
    installer::InstallResult result;
    const char* text;
  } cases[] = {{installer::kStateFailed, installer::InstallResult::kDownloadFailed, "网络下载失败，请检查网络后重新安装"},
               {installer::kStateFailed, installer::InstallResult::kSetupFailed, "安装失败，请重试"},
               {installer::kStateStopped, installer::InstallResult::kStoppedByUser, "安装失败，请重试"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    process_.record().SetCode(c.result);
    auto w = InstallingWindow(FakeServices());
    Feed(*w, {installer::kStateInstallStart});
    Feed(*w, {c.state});
    EXPECT_EQ(Text(*w, "installing_precent_label"), c.text);
    EXPECT_EQ(w->Find<skinui::Label>("installing_precent_label")->text_color(), installer::kFailureTextColor);
    EXPECT_FALSE(w->close_locked());
    EXPECT_EQ(w->current_card(), installer::kCardInstalling);
    w->Exit();
    PumpUntil([&] { return w->closed(); });
  }
}

TEST_F(MainWindow, StoreProgressFillsTheRestOfTheBar) {
  config_.app_id = "com.example.game";
  config_.install_priority = 1;  // installer share 0.18
  auto w = InstallingWindow(FakeServices());
  ASSERT_DOUBLE_EQ(w->installer_share(), 0.18);
  struct Case {
    installer::AppStateRecord record;
    const char* text;
    int bar;
  } cases[] = {
      {{"com.example.game", "app_downloading", "0.5"}, "59.00% 正在下载Demo，请稍候...", 59},
      {{"com.other.app", "app_downloading", "0.9"}, "59.00% 正在下载Demo，请稍候...", 59},  // another app's
      {{"com.example.game", "app_downloading", "0.25", "", "", "", true}, "38.50% 正在下载虚拟化组件，请稍候...", 38},
      {{"com.example.game", "app_download_complete", "1", "", "", "", false, 1}, "正在启动虚拟化组件，请稍候...", 38},
      {{"com.example.game", "app_download_complete", "1", "", "", "", false, 0}, "100.00% 正在下载Demo，请稍候...", 38},
      {{"com.example.game", "app_installing", "1"}, "正在安装Demo，请稍候...", 38},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FeedApp(*w, c.record);
    EXPECT_EQ(Text(*w, "installing_precent_label"), c.text);
    EXPECT_EQ(Bar(*w), c.bar);
  }
  // An error of the store's app install ends on the completion, which pulls the store up.
  FeedApp(*w, {"com.example.game", "app_install_error", ""});
  ASSERT_TRUE(PumpUntil([&] { return w->closed(); }));
  EXPECT_EQ(config_.install_priority, 0);
  ASSERT_EQ(pull_ups_.size(), 1u);
  EXPECT_TRUE(pull_ups_[0]);  // the app-install variant's pull-up
  EXPECT_EQ(shortcuts_, 1);
}

TEST_F(MainWindow, TheStoreEndingItsDownloadClosesTheWindow) {
  for (const char* state : {"app_download_pause", "app_download_removed", "kelvane_store_exit"}) {
    SCOPED_TRACE(state);
    config_.app_id = "com.example.game";
    auto w = InstallingWindow(FakeServices());
    FeedApp(*w, {"com.example.game", state, ""});
    // The close goes through the quit question like the close button's.
    ASSERT_TRUE(PumpUntil([&] { return !boxes_.empty(); }));
    EXPECT_EQ(boxes_.back().card, installer::kCardQuit);
    boxes_.clear();
    w->Exit();
    PumpUntil([&] { return w->closed(); });
  }
}

// The feedback fetch (and the install thread, in the end-to-end tests) wait for the window's
// first frame, so that they do not compete with it for the processor; the window shows the
// start of the install at once.
TEST_F(MainWindow, BackgroundWorkStartsOnceTheFirstFrameIsDrawn) {
  std::atomic<int> fetches{0};
  auto services = FakeServices();
  services.fetch_feedback_settings = [&fetches] {
    ++fetches;
    return installer::FeedbackSettings{"1", "https://kivo.example/1"};
  };
  config_.install_mode = 1;  // the install starts by itself
  auto w = MakeWindow(services);
  ASSERT_TRUE(w->Open());
  EXPECT_EQ(w->current_card(), installer::kCardInstalling);
  PumpFor(100ms);  // not shown: nothing drawn yet
  EXPECT_EQ(fetches.load(), 0);
  w->Show(true);
  ASSERT_TRUE(PumpUntil([&] { return fetches.load() == 1; }));
  w->Exit();
  PumpUntil([&] { return w->closed(); });
}

TEST_F(MainWindow, FinishedRunCompletesPullsTheStoreUpAndCloses) {
  auto w = InstallingWindow(FakeServices());
  Feed(*w, {installer::kStateInstallStart});
  Feed(*w, {installer::kStateFinished});
  ASSERT_TRUE(PumpUntil([&] { return w->closed(); }));
  EXPECT_EQ(w->current_card(), installer::kCardComplete);
  EXPECT_EQ(shortcuts_, 1);
  ASSERT_EQ(pull_ups_.size(), 1u);
  EXPECT_FALSE(pull_ups_[0]);
  EXPECT_TRUE(WaitForEvent("dt_imp_end", {{"card_id", "installing_card"}, {"element_id", "feedback_label"}}));
  EXPECT_TRUE(WaitForEvent("dt_clck", {{"card_id", "install_complete_card"}, {"element_id", "complete_btn"}, {"legacy", "1"}}));
}

TEST_F(MainWindow, AppInstallWaitsForTheStoreBeforeCompleting) {
  config_.app_id = "com.example.game";
  config_.install_priority = 1;
  store_runs_ = true;
  auto w = InstallingWindow(FakeServices());
  Feed(*w, {installer::kStateFinished});
  EXPECT_EQ(hand_offs_, 1);
  // While the store runs the window stays on the installing card.
  ASSERT_TRUE(PumpUntil([&] { return store_polls_ >= 3; }));
  EXPECT_EQ(w->current_card(), installer::kCardInstalling);
  EXPECT_FALSE(w->closed());
  store_runs_ = false;
  ASSERT_TRUE(PumpUntil([&] { return w->closed(); }));
  EXPECT_EQ(w->current_card(), installer::kCardComplete);
  EXPECT_EQ(config_.install_priority, 0);
}

TEST_F(MainWindow, AlreadyInstalledIsNeverShownAndLaunchesTheStore) {
  MarkProductInstalled();
  auto w = MakeWindow();
  EXPECT_FALSE(w->Open());
  PumpFor(100ms);
  EXPECT_FALSE(w->shown());
  EXPECT_EQ(w->current_card(), installer::kCardComplete);
  ASSERT_EQ(pull_ups_.size(), 1u);
  EXPECT_EQ(shortcuts_, 1);
  EXPECT_TRUE(WaitForEvent("dt_imp", {{"card_id", "install_complete_card"}, {"element_id", "complete_btn"}, {"legacy", "1"}}));
}

TEST_F(MainWindow, NoPullUpWhenThePullUpTypeIsZero) {
  MarkProductInstalled();
  config_.pullup_type = 0;
  auto w = MakeWindow();
  EXPECT_FALSE(w->Open());
  EXPECT_TRUE(pull_ups_.empty());
}

TEST_F(MainWindow, AutoStartOpensOnTheInstallingCard) {
  auto w = InstallingWindow(FakeServices());
  EXPECT_FALSE(w->FindControl("install_start_card")->IsShown());
  EXPECT_TRUE(w->FindControl("installing_display_card")->IsShown());
  EXPECT_TRUE(WaitForEvent("dt_imp_end", {{"card_id", "install_start_card"}, {"element_id", "install_btn"}, {"legacy", "1"}}));
  w->Exit();
}

TEST_F(MainWindow, CarouselFollowsTheClickedIndicator) {
  auto w = InstallingWindow(FakeServices());
  auto indicator = [&](int i) {
    return w->Find<skinui::Button>("carousel_" + std::to_string(i) + "_btn")->bk_image();
  };
  EXPECT_EQ(w->FindControl("display_card")->bk_image(), "img/carousel_0.png");
  Click(*w, "carousel_2_btn");
  EXPECT_EQ(w->carousel_index(), 2);
  EXPECT_EQ(w->FindControl("display_card")->bk_image(), "img/carousel_2.png");
  EXPECT_EQ(indicator(2), "img/carousel_enable_btn.png");
  EXPECT_EQ(indicator(0), "img/carousel_disable_btn.png");
  // The next periods (1 s here) show 3, then 0.
  ASSERT_TRUE(PumpUntil([&] { return w->carousel_index() == 3; }, 3s));
  EXPECT_EQ(w->FindControl("display_card")->bk_image(), "img/carousel_3.png");
  EXPECT_EQ(indicator(2), "img/carousel_disable_btn.png");
  ASSERT_TRUE(PumpUntil([&] { return w->carousel_index() == 0; }, 3s));
  EXPECT_EQ(w->FindControl("display_card")->bk_image(), "img/carousel_0.png");
  w->Exit();
}

TEST_F(MainWindow, DownloadedPicturesAreUsedOnlyWhenAllArrived) {
  const auto png = skinui::Skin::Current().ReadMember("img/carousel_1.png");
  ASSERT_TRUE(png);
  struct Case {
    int failing;  // index whose download fails; -1 none
    bool local;
  } cases[] = {{-1, true}, {3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    config_.carousel_items.clear();
    for (int i = 0; i < 4; ++i) config_.carousel_items.push_back({0, "https://pictures.example/" + std::to_string(i), {}});
    auto services = FakeServices();
    services.download_picture = [&, failing = c.failing](const std::string& url, const fs::path& to) {
      if (url.ends_with(std::to_string(failing))) return false;
      testing_support::WriteFile(to, std::string(png->begin(), png->end()));
      return true;
    };
    config_.install_mode = 1;
    auto w = MakeWindow(services);
    // The pictures have been fetched (or not) before the install starts.
    ASSERT_TRUE(PumpUntil([&] { return w->carousel().attempted == 4; }));
    ASSERT_TRUE(w->Open());
    w->Show(true);
    const fs::path dir = process_.locations().TempProductDir(installer::kTempInstallResources) / "2000_Kelvane";
    EXPECT_EQ(w->FindControl("display_card")->bk_image(),
              c.local ? (dir / "carousel_0.png").string() : std::string("img/carousel_0.png"));
    Click(*w, "carousel_3_btn");
    EXPECT_EQ(w->FindControl("display_card")->bk_image(),
              c.local ? (dir / "carousel_3.png").string() : std::string("img/carousel_3.png"));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    w->Exit();
    PumpUntil([&] { return w->closed(); });
  }
}

// A switch shows pictures decoded beforehand on the carousel's task: the UI thread reads no
// file and decodes nothing, so a downloaded picture removed from disk afterwards still shows,
// and a built-in picture is the very one the task decoded.
TEST_F(MainWindow, ASwitchShowsPicturesDecodedBeforehand) {
  const auto png = skinui::Skin::Current().ReadMember("img/carousel_1.png");
  ASSERT_TRUE(png);
  for (bool downloaded : {false, true}) {
    SCOPED_TRACE(downloaded);
    config_.carousel_items.clear();
    if (downloaded)
      for (int i = 0; i < 4; ++i) config_.carousel_items.push_back({0, "https://pictures.example/" + std::to_string(i), {}});
    auto services = FakeServices();
    services.download_picture = [&](const std::string&, const fs::path& to) {
      testing_support::WriteFile(to, std::string(png->begin(), png->end()));
      return true;
    };
    config_.install_mode = 1;
    auto w = MakeWindow(services);
    ASSERT_TRUE(PumpUntil([&] {
      return w->carousel().built_in_ready.load() && w->carousel().attempted == config_.carousel_items.size();
    }));
    const fs::path dir = process_.locations().TempProductDir(installer::kTempInstallResources) / "2000_Kelvane";
    if (downloaded) {
      ASSERT_TRUE(w->carousel().AllReady());
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    ASSERT_TRUE(w->Open());
    w->Show(true);
    Click(*w, "carousel_2_btn");
    const skinui::Control* card = w->FindControl("display_card");
    EXPECT_EQ(card->bk_image(), downloaded ? (dir / "carousel_2.png").string() : std::string("img/carousel_2.png"));
    ASSERT_TRUE(card->bk_image_data());
    EXPECT_GT(card->bk_image_data()->width, 0);
    if (!downloaded) {
      EXPECT_EQ(card->bk_image_data(), w->carousel().built_in[2]);
    }
    w->Exit();
    PumpUntil([&] { return w->closed(); });
  }
}

// Exit stops the task and waits for it (at most 3 s) on the UI thread, but the window's loop
// goes on answering meanwhile: the wait leaves no long stretch behind, and the task has
// ended when Exit returns.
TEST_F(MainWindow, ExitKeepsTheLoopAnsweringWhileTheTaskEnds) {
  std::atomic<bool> asked{false};
  process_.hooks().request_update_info = [&](const installer::RetryWait&) {
    asked = true;
    std::this_thread::sleep_for(1500ms);  // a service that answers late, stopped or not
    return installer::UpdateInfoResult{std::nullopt,
                                       installer::StepResult::Fail(installer::InstallResult::kUpdateAnswerUnusable)};
  };
  config_.install_mode = 1;  // auto-start
  auto w = MakeWindow(FakeServices());
  auto task = std::make_shared<installer::Install>(config_, process_.record(), process_.hooks(), w);
  w->SetTask(task);
  ASSERT_TRUE(w->Open());
  w->Show(true);
  ASSERT_TRUE(PumpUntil([&] { return asked.load(); }));
  const auto t0 = std::chrono::steady_clock::now();
  w->Exit();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(installer::Install::IsFinalState(task->state())) << "Exit returned before the task ended";
  EXPECT_GE(took, 1000ms) << "the task's late answer should have held the exit";
  skinui::RunUntil([] { return false; }, 30);  // the next wait ends the open stretch
  // The longest stretch since the toolkit started (steady clock): when it ended after Exit
  // began, it is one of Exit's, and short.
  const skinui::LoopStats stats = skinui::GetLoopStats();
  if (stats.longest_stretch_end_ns > t0.time_since_epoch() / 1ns) {
    EXPECT_LT(stats.longest_stretch_ns, 500'000'000) << "mostly " << stats.longest_stretch_work;
  }
  PumpUntil([&] { return w->closed(); });
}

TEST_F(MainWindow, AnOldPictureFolderIsReplacedWithoutFollowingItsLinks) {
  // Someone left a link in the old folder to a file of theirs; the fresh folder must not
  // remove or write through it.
  const fs::path victim = sandbox_.root() / "victim" / "keep.txt";
  testing_support::WriteFile(victim, "keep");
  const fs::path dir = process_.locations().TempProductDir(installer::kTempInstallResources) / "2000_Kelvane";
  fs::create_directories(dir);
  fs::create_directory_symlink(victim.parent_path(), dir / "carousel_0.png");
  config_.carousel_items = {{0, "https://pictures.example/0", {}}};
  auto services = FakeServices();
  services.download_picture = [](const std::string&, const fs::path& to) {
    testing_support::WriteFile(to, "png");
    return true;
  };
  auto w = MakeWindow(services);
  ASSERT_TRUE(PumpUntil([&] { return w->carousel().AllReady(); }));
  EXPECT_EQ(testing_support::ReadFile(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "carousel_0.png"));
  EXPECT_EQ(testing_support::ReadFile(dir / "carousel_0.png"), "png");
}

TEST_F(MainWindow, BrowseTipsKeepTheRightPath) {
  volumes_.table = {
      {"/", "/dev/nvme0n1p2", "ext4", true, false, false, 0},
      {"/media/stick", "/dev/sdb1", "ext4", false, true, true, 1},
      {"/mnt/win", "/dev/sda3", "ntfs3", true, false, true, 2},
      {"/data", "/dev/sda1", "ext4", true, false, true, 2},
  };
  config_.recommended_ssd_drive = "/";
  config_.ssd_drives = {"/"};
  const std::string old_path = config_.install_dir.string();
  struct Case {
    const char* chosen;
    const char* tip;  // card id of the tip, or "" for none
    std::string path_after;
    const char* text;
  } cases[] = {
      {"/media/stick/games", installer::kCardRemovableTip, old_path,
       "该目录所在的/media/stick盘是移动硬盘或者不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）"},
      {"/mnt/win/games", installer::kCardRemovableTip, old_path, nullptr},
      {"/data/apps", installer::kCardSsdTip, "/data/apps/Kelvane",
       "该目录位于机械硬盘/data盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘/盘，以获得更流畅的体验"},
      {"/opt/apps", "", "/opt/apps/Kelvane", nullptr},
  };
  auto w = OpenWindow();
  Click(*w, "expand_btn");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    boxes_.clear();
    w->Find<skinui::Edit>("install_path_edit")->SetText(old_path);
    chooser_.answer = fs::path(c.chosen);
    Click(*w, "browse_btn");
    ASSERT_TRUE(PumpUntil([&] { return !w->choosing_folder(); }));
    EXPECT_EQ(Text(*w, "install_path_edit"), c.path_after);
    if (*c.tip == 0) {
      EXPECT_TRUE(boxes_.empty());
      continue;
    }
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].card, c.tip);
    EXPECT_EQ(boxes_[0].source_card, installer::kCardCustom);
    EXPECT_EQ(boxes_[0].title, "安装建议");
    EXPECT_EQ(boxes_[0].confirm, "确定");
    EXPECT_EQ(boxes_[0].cancel, "");
    if (c.text) {
      EXPECT_EQ(boxes_[0].text, c.text);
    }
  }
  // A cancelled chooser changes nothing.
  boxes_.clear();
  chooser_.answer.reset();
  Click(*w, "browse_btn");
  ASSERT_TRUE(PumpUntil([&] { return !w->choosing_folder(); }));
  EXPECT_EQ(Text(*w, "install_path_edit"), "/opt/apps/Kelvane");
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(WaitForEvent("dt_clck", {{"card_id", "custom_install_card"}, {"element_id", "browse_btn"}}));
  // The chooser is owned by this window.
  EXPECT_EQ(chooser_.parent.load(), w->x11_window());
  EXPECT_NE(chooser_.parent.load(), 0u);
}

// A chooser that takes its time (a person looking through folders): the window goes on
// painting and answering while it waits, ignores clicks as a window under a modal dialog
// does, and takes the answer when it comes.
TEST_F(MainWindow, SlowChooserLeavesTheWindowLiveAndDisabled) {
  volumes_.table = {{"/", "/dev/nvme0n1p2", "ext4", true, false, false, 0}};
  chooser_.delay = 8s;
  chooser_.answer = fs::path("/opt/apps");
  auto w = OpenWindow();
  Click(*w, "expand_btn");
  ASSERT_EQ(w->current_card(), installer::kCardCustom);
  auto* desktop = w->Find<skinui::Option>("desktop_link_option");
  const bool desktop_before = desktop->selected();
  const std::string path_before = Text(*w, "install_path_edit");

  // What a click and its repaint cost on this machine, without a chooser (an option clicked
  // twice is as it was).
  skinui::ResetLongestStretch();
  Click(*w, "desktop_link_option");
  Click(*w, "desktop_link_option");
  PumpFor(60ms);
  const int64_t without_chooser = skinui::GetLoopStats().longest_stretch_ns;
  ASSERT_EQ(desktop->selected(), desktop_before);

  skinui::ResetLongestStretch();
  const auto clicked = std::chrono::steady_clock::now();
  Click(*w, "browse_btn");
  ASSERT_TRUE(w->choosing_folder());
  EXPECT_FALSE(w->window_enabled());
  // Clicks while the chooser is open: a second chooser, the card switch, an option.
  Click(*w, "browse_btn");
  Click(*w, "expand_btn");
  Click(*w, "desktop_link_option");
  const int frames_before = skinui::GetLoopStats().frames;
  w->Invalidate();
  PumpFor(100ms);
  EXPECT_GT(skinui::GetLoopStats().frames, frames_before) << "the window repaints while the chooser is open";
  // The window manager's "are you alive" gets its answer meanwhile.
  WmPing ping;
  ASSERT_TRUE(ping.connected());
  const long serial = ping.Send(w->x11_window());
  ASSERT_NE(serial, 0);
  EXPECT_TRUE(PumpUntil([&] { return ping.Answered(w->x11_window(), serial); }, 2s));
  EXPECT_TRUE(w->choosing_folder()) << "the chooser was still open for the ping";
  ASSERT_TRUE(PumpUntil([&] { return !w->choosing_folder(); }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - clicked, 8s);
  PumpFor(60ms);  // the next wait ends the last stretch

  // The thread was never held for the chooser's 8 s: its longest stretch is that of handling
  // a click and repainting, which the machine's load sets (the figures are printed).
  const int64_t longest = skinui::GetLoopStats().longest_stretch_ns;
  std::printf("longest UI-thread stretch: %.1f ms while the chooser waited 8 s; %.1f ms for two clicks without it\n",
              longest / 1e6, without_chooser / 1e6);
  RecordProperty("longest_stretch_ms", std::to_string(longest / 1'000'000));
  EXPECT_LT(longest, 1'000'000'000) << "the UI thread was held up by the chooser";
  EXPECT_EQ(chooser_.asked.load(), 1);
  EXPECT_EQ(w->current_card(), installer::kCardCustom);
  EXPECT_EQ(desktop->selected(), desktop_before);
  EXPECT_NE(path_before, "/opt/apps/Kelvane");
  EXPECT_EQ(Text(*w, "install_path_edit"), "/opt/apps/Kelvane");
  EXPECT_TRUE(w->window_enabled());
  // Enabled again: a click works.
  Click(*w, "desktop_link_option");
  EXPECT_NE(desktop->selected(), desktop_before);
}

// A folder on a tmpfs (and so on any mount that is no local disk) gets the tip, with the
// machine's real mount table.
TEST_F(MainWindow, FolderOnTmpfsGetsTheNonNativeTip) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path dir = sandbox_.root() / "scratch";
  fs::create_directories(dir);
  if (::mount("kvtest", dir.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "mount not allowed here";
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount(dir.c_str()); }
  } unmount{dir};
  fs::create_directories(dir / "games");
  auto services = FakeServices();
  services.volumes = &platform::SystemVolumes();
  auto w = OpenWindow(services);
  Click(*w, "expand_btn");
  const std::string old_path = Text(*w, "install_path_edit");
  chooser_.answer = dir / "games";
  Click(*w, "browse_btn");
  ASSERT_TRUE(PumpUntil([&] { return !w->choosing_folder(); }));
  EXPECT_EQ(Text(*w, "install_path_edit"), old_path);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].card, installer::kCardRemovableTip);
  EXPECT_NE(boxes_[0].text.find(dir.string()), std::string::npos) << boxes_[0].text;
}

TEST_F(MainWindow, DocumentLinksOpenTheirPages) {
  auto w = OpenWindow();
  Click(*w, "agreement_label");
  Click(*w, "policy_label");
  ASSERT_EQ(opened_urls_.size(), 2u);
  EXPECT_EQ(opened_urls_[0], "https://docs.example/rule/preview/agree-1");
  EXPECT_EQ(opened_urls_[1], "https://docs.example/document/preview/privacy-2");
  EXPECT_TRUE(WaitForEvent("dt_clck", {{"card_id", "install_start_card"}, {"element_id", "terms_label"}}));
}

TEST_F(MainWindow, FeedbackLabelShowsTheFetchedGroupNumber) {
  auto w = OpenWindow();
  ASSERT_TRUE(PumpUntil([&] { return Text(*w, "feedback_label") == "加群反馈：123456"; }))
      << Text(*w, "feedback_label");
  EXPECT_EQ(w->feedback_settings().group_link, "https://kivo.example/g/123456");
}

TEST_F(MainWindow, AppInstallVariantShowsTheAppLogoAndButton) {
  config_.app_id = "com.example.game";
  auto w = OpenWindow();
  EXPECT_TRUE(w->FindControl("app_logo_card")->IsShown());
  EXPECT_FALSE(w->FindControl("main_logo_card")->IsShown());
  EXPECT_EQ(Text(*w, "app_install_name_label"), "Demo");
  EXPECT_EQ(Text(*w, "app_install_tips_label"), "安装MarovinZebmart，在电脑端使用Demo");
  auto* install_btn = w->Find<skinui::Button>("install_btn");
  EXPECT_EQ(install_btn->image(skinui::Button::ImageState::kNormal), "img/main_app_btn_disable.png");
  EXPECT_EQ(install_btn->text_padding(), (skinui::Padding{25, 0, 0, 0}));
  Click(*w, "authorize_option");
  EXPECT_EQ(install_btn->image(skinui::Button::ImageState::kNormal), "img/main_app_btn_normal.png");
}

}  // namespace
}  // namespace installer_ui_test
