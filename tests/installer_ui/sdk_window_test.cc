// The SDK window in process: its run values and texts, the icon from the app's details, the
// install and app state reactions (posted as the task and the store would post them), the
// completion with its registry mark, and the store pull-up, with the store and the dialogs
// replaced by recorders.
#include <SDL2/SDL.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <variant>

#include "base/reg_helpers.h"
#include "installer/run/global_config.h"
#include "installer/engine/install.h"
#include "installer/engine/product_locations.h"
#include "installer/ui/sdk_window.h"
#include "installer_ui/dialogs_fixture.h"

namespace {
namespace fs = std::filesystem;
using installer::AppStateRecord;
using installer::Config;
using installer::InstallStateRecord;
using installer::ProductLocations;
using installer::SdkWindow;

// The app id the run's configuration carries; App() tags records with it by default, and the icon
// tests expect the icon file under the temp resources directory to be named after it.
constexpr const char* kAppId = "com.example.game";

// Each test builds its window over services_ and apps_, whose store pull-up, shortcut and message
// box hooks record into the fields below instead of acting.
class SdkWindowTest : public uitest::UiRunTest {
 protected:
  void SetUp() override {
    UiRunTest::SetUp();
    // Tests change Config() again before OpenWindow(), so these values are only the defaults a
    // window sees when a test sets nothing else.
    auto& c = Config();
    c.install_ui = 1;
    c.app_id = kAppId;
    c.display_name = "DemoGame";
    services_ = installer::DefaultWindowServices();
    // Records the app-install flag and reports success; tests compare pull_ups_ to see whether the
    // store was brought up, and with which flag.
    services_.pull_up_store = [this](bool app_install_variant) {
      pull_ups_.push_back(app_install_variant);
      return true;
    };
    services_.create_shortcuts = [this] { ++shortcuts_; };
    services_.fetch_feedback_settings = [] { return installer::FeedbackSettings{"1", "https://kivo.example/1"}; };
    // Every message box records its card name and answers cancel, so a quit question leaves the
    // window open.
    services_.message_box = [this](skinui::SkinWindow*, const std::string& card, const std::string&, const std::string&,
                                   const std::string&, const installer::FeedbackSettings&, const std::string&,
                                   const std::string&) {
      boxes_.push_back(card);
      return installer::kDialogCancel;
    };
    // Runs on a task of the window: it touches nothing of the fixture.
    apps_.fetch_detail = [](const std::string&) -> std::optional<data::AppDetail> { return std::nullopt; };
    // Returns an empty response; a test that wants an icon replaces both this and fetch_detail.
    apps_.download = [](const std::string&, const fs::path&) { return net::HttpResponse{}; };
  }
  void TearDown() override {
    // Closes with code 1 only when a test left the window open; reset then drops the fixture's
    // reference before the base teardown runs.
    if (sdk_ && !sdk_->closed()) sdk_->Close(1);
    sdk_.reset();
    UiRunTest::TearDown();
  }

  // A product that counts as installed (store version and both programs present).
  void MarkInstalled() {
    ASSERT_TRUE(base::reg::WriteString(base::reg::kHKLM, "SOFTWARE\\Marovin\\Kelvane\\Kelvane", "Version", "2.0.0.1").ok());
    ASSERT_TRUE(base::reg::WriteString(base::reg::kHKLM, "SOFTWARE\\Marovin\\Kelvane", "Version", "2.0.0.100").ok());
    ASSERT_TRUE(ProductLocations::Current().MarkInstallComplete().ok());
    fs::path dir = ProductLocations::Current().KindVersionDir(installer::kComponentStore);
    testing_support::WriteFile(dir / "KelvaneStore.exe", "x");
    testing_support::WriteFile(dir / "Kelvane.exe", "x");
    // The installed answer is cached, so the cache is cleared after writing the files; otherwise
    // an answer given before they existed could stand.
    ProductLocations::Current().ResetInstalledCacheForTest();
    ASSERT_TRUE(ProductLocations::Current().IsProductInstalled());
  }

  SdkWindow& OpenWindow() {
    // Replaces any previous window. Open()'s result is checked, but the reference is returned
    // either way.
    sdk_ = std::make_shared<SdkWindow>(services_, apps_);
    EXPECT_TRUE(sdk_->Open());
    sdk_->Show();
    return *sdk_;
  }
  // Text and Bar read controls of the current window, so they can be used only after OpenWindow.
  std::string Text(const char* name) { return sdk_->Find<skinui::Label>(name)->text(); }
  int Bar() { return sdk_->Find<skinui::Progress>("installing_progress")->value(); }
  // Posts the record as the task's threads do and waits until the window has handled it.
  bool Post(const InstallStateRecord& r) {
    sdk_->OnInstallState(r);
    return Drain();
  }
  bool Post(const AppStateRecord& r) {
    sdk_->OnAppState(r);
    return Drain();
  }
  // Handles what is queued: a message posted after the records comes back last.
  bool Drain() {
    bool back = false;
    // A fresh marker window receives a user message that is queued behind whatever the On*State
    // calls posted, so seeing it arrive means the earlier records were handled.
    uitest::ParentWindow marker;
    if (!marker.Create({})) return false;
    if (!marker.PostMessage(skinui::kMsgUser + 1)) return false;
    // RunUntil pumps until the marker has recorded its message or kWaitMs passes. A false result,
    // like a failed create or post above, means the queue did not drain in time.
    back = skinui::RunUntil([&] { return !marker.enabled_when_messaged.empty(); }, uitest::kWaitMs);
    return back;
  }

  installer::WindowServices services_;
  installer::SdkAppSource apps_;
  std::shared_ptr<SdkWindow> sdk_;
  // One entry per store pull-up, holding its app-install flag.
  std::vector<bool> pull_ups_;
  int shortcuts_ = 0;
  // Card names of the message boxes the window asked for, in order.
  std::vector<std::string> boxes_;
  // App ids passed to fetch_detail, filled only by the icon test's fake.
  std::vector<std::string> fetched_;
};

// Builds an app state record. Progress defaults to empty and app_id to kAppId, so a record for
// another app must name that app.
AppStateRecord App(const std::string& state, const std::string& progress = "", const std::string& app_id = kAppId) {
  AppStateRecord r;
  r.app_id = app_id;
  r.state = state;
  r.progress = progress;
  return r;
}

TEST_F(SdkWindowTest, AnInstalledProductOpensOnTheInstallingCardAndPullsTheStoreUp) {
  MarkInstalled();
  Config().install_priority = 1;  // the share would be 0.6 for a product still to install
  SdkWindow& w = OpenWindow();
  EXPECT_TRUE(w.auto_start());
  // With the product already installed the share is 1.0, even though priority 1 would otherwise
  // give 0.6.
  EXPECT_DOUBLE_EQ(w.installer_share(), 1.0);
  EXPECT_EQ(w.current_card(), "installing_card");
  EXPECT_FALSE(w.FindControl("install_start_card")->visible());
  EXPECT_TRUE(w.FindControl("installing_card")->visible());
  EXPECT_EQ(Text("title_label"), "【DemoGame】安装中");
  EXPECT_EQ(Text("content_label"), "移动应用引擎服务由MarovinZebmart提供");
  EXPECT_EQ(pull_ups_, std::vector<bool>{true}) << "the store starts the app the host asked for";
  // No install task is attached in this case.
  EXPECT_EQ(w.task(), nullptr);

  // The start card's four elements shown and ended, the install click, the installing card.
  auto events = WaitForEvents(10);
  auto start = Matching(events, "dt_imp", {{"card_id", "install_start_card"}, {"element_id", "install_btn"}});
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["legacy"], "1");
  // The install click is reported although the test never clicks, since auto_start() holds here.
  auto click = Matching(events, "dt_clck", {{"card_id", "install_start_card"}, {"element_id", "install_btn"}});
  ASSERT_EQ(click.size(), 1u);
  EXPECT_EQ(click[0]["legacy"], "1");
  EXPECT_EQ(click[0]["page_id"], "popup_sdk_install");
  EXPECT_EQ(Matching(events, "dt_imp", {{"card_id", "installing_card"}, {"element_id", "none_element"}}).size(), 1u);
}

TEST_F(SdkWindowTest, TheVerbFollowsTheAppType) {
  // App types 0 and 1 use 安装 and types 2 and 3 use 运行; the verb goes into the title and the button
  // text.
  const std::pair<int, const char*> cases[] = {{0, "安装"}, {1, "安装"}, {2, "运行"}, {3, "运行"}};
  for (const auto& [type, verb] : cases) {
    SCOPED_TRACE(type);
    Config().app_type = type;
    SdkWindow& w = OpenWindow();
    EXPECT_EQ(w.verb(), verb);
    EXPECT_EQ(Text("title_label"), fmt::format("是否{}【DemoGame】", verb));
    EXPECT_EQ(Text("content_label"), "电脑上运行【DemoGame】需由MarovinZebmart提供移动应用引擎服务");
    EXPECT_EQ(Text("app_name_label"), "DemoGame");
    auto* install = w.Find<skinui::Button>("install_btn");
    EXPECT_EQ(install->text(), verb);
    EXPECT_FALSE(install->enabled());
    // Ticking the agreement enables the button with its look; the text stays the verb.
    ASSERT_TRUE(uitest::Click(w, "authorize_option"));
    ASSERT_TRUE(skinui::RunUntil([&] { return install->enabled(); }, uitest::kWaitMs));
    EXPECT_EQ(install->image(skinui::Button::ImageState::kNormal), "img/sdk_confirm_btn_normal.png");
    EXPECT_EQ(install->image(skinui::Button::ImageState::kHot), "img/sdk_confirm_btn_hover.png");
    EXPECT_EQ(install->text_color(), 0xFFFFFFFFu);
    EXPECT_EQ(install->text(), verb);
    // A second tick clears the agreement: the button goes back to disabled, with the disable image
    // and the grey text 0xFFA9A9A9.
    ASSERT_TRUE(uitest::Click(w, "authorize_option"));
    ASSERT_TRUE(skinui::RunUntil([&] { return !install->enabled(); }, uitest::kWaitMs));
    EXPECT_EQ(install->image(skinui::Button::ImageState::kNormal), "img/sdk_confirm_btn_disable.png");
    EXPECT_EQ(install->text_color(), 0xFFA9A9A9u);
    // Each case opens a new window, so the previous one is closed and dropped first.
    sdk_->Close(1);
    sdk_.reset();
  }
}

TEST_F(SdkWindowTest, TheCloseButtonAsksAndCancelEndsTheRun) {
  SdkWindow& w = OpenWindow();
  // The close button asks before closing. The recorded box is quit_install_card and answers
  // cancel, so the window must stay open.
  ASSERT_TRUE(uitest::Click(w, "close_btn"));
  ASSERT_TRUE(skinui::RunUntil([&] { return !boxes_.empty(); }, uitest::kWaitMs));
  EXPECT_EQ(boxes_, std::vector<std::string>{"quit_install_card"});
  EXPECT_FALSE(w.closed()) << "the quit box said cancel";
  // The window's own cancel button ends the run. Afterwards it is disabled, exit is requested, and
  // the store is never pulled up.
  ASSERT_TRUE(uitest::Click(w, "cancel_btn"));
  ASSERT_TRUE(skinui::RunUntil([&] { return w.closed(); }, uitest::kWaitMs));
  EXPECT_TRUE(w.exit_requested());
  EXPECT_FALSE(w.FindControl("cancel_btn")->enabled());
  EXPECT_TRUE(pull_ups_.empty());

  // Four start-card elements shown and ended, the close and the cancel click.
  auto events = WaitForEvents(10);
  for (const char* element : {"close_btn", "cancel_btn"}) {
    auto clicks = Matching(events, "dt_clck", {{"card_id", "install_start_card"}, {"element_id", element}});
    EXPECT_EQ(clicks.size(), 1u) << element;
  }
  // One exposure end for each of the four start-card elements.
  EXPECT_EQ(Matching(events, "dt_imp_end", {{"card_id", "install_start_card"}}).size(), 4u);

  // Nothing was installed and nothing failed: the host that started the window hears the
  // stop code, and no error event goes out.
  std::vector<int32_t> errors;
  // FrontHooks is process-wide and the hook captures the local errors vector by reference, so it
  // is reset before the vector goes out of scope.
  installer::FrontHooks().dt_error = [&](int32_t code) { errors.push_back(code); };
  EXPECT_EQ(w.FinishRun(), installer::InstallResult::kStoppedByUser);
  EXPECT_TRUE(errors.empty());
  installer::FrontHooks().dt_error = nullptr;
}

TEST_F(SdkWindowTest, TheInstallButtonRunsTheTaskAndItsFailureShowsInTheWindow) {
  // No update service answers in this process (its hook is unset), so the task fails at once.
  SdkWindow& w = OpenWindow();
  // sdk_ is given to the task so the task's state records reach the window; SetTask lets the
  // install click start that task.
  auto task = std::make_shared<installer::Install>(process_.config(), process_.record(), process_.hooks(), sdk_);
  sdk_->SetTask(task);
  // The agreement must be ticked before install_btn is enabled.
  ASSERT_TRUE(uitest::Click(w, "authorize_option"));
  ASSERT_TRUE(uitest::Click(w, "install_btn"));
  ASSERT_TRUE(skinui::RunUntil([&] { return w.current_card() == "installing_card"; }, uitest::kWaitMs));
  EXPECT_FALSE(w.FindControl("install_btn")->enabled());
  EXPECT_TRUE(w.FindControl("installing_card")->visible());
  EXPECT_EQ(Text("title_label"), "【DemoGame】安装中");
  // Waits up to 30 s for the task to end, then pumps until the window shows the failure text.
  ASSERT_TRUE(task->WaitForFinalState(std::chrono::seconds(30)));
  ASSERT_TRUE(skinui::RunUntil([&] { return Text("installing_precent_label") == "安装失败，请重新尝试下载"; },
                               uitest::kWaitMs))
      << Text("installing_precent_label");
  EXPECT_TRUE(pull_ups_.empty());
  EXPECT_FALSE(w.closed()) << "a failed install leaves the window open with its text";
}

TEST_F(SdkWindowTest, AppDownloadProgressUsesTheInstallerShareAndTheEngineNames) {
  Config().install_priority = 1;  // share 0.6
  Config().app_type = 3;
  SdkWindow& w = OpenWindow();
  ASSERT_DOUBLE_EQ(w.installer_share(), 0.6);
  // The shown percent is share×100 + (1−share)×100×progress: at share 0.6 the progress 0.5 gives
  // 60+20=80, and unreadable progress counts as 0, giving 60. Engine downloads are named by app
  // type (2 and 3 Tovra, 1 virtualization); an unset type takes the run's type.
  struct Case {
    bool engine;
    std::optional<int32_t> app_type;
    const char* progress;
    const char* text;
    int bar;
  } cases[] = {
      {false, std::nullopt, "0.5", "80.00% 正在下载DemoGame，请稍候...", 80},
      {true, 2, "0", "60.00% 正在下载Tovra小程序组件，请稍候...", 60},
      {true, 1, "1", "100.00% 正在下载虚拟化组件，请稍候...", 100},
      {true, std::nullopt, "0.25", "70.00% 正在下载Tovra小程序组件，请稍候...", 70},  // the run's app type 3
      {false, std::nullopt, "junk", "60.00% 正在下载DemoGame，请稍候...", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AppStateRecord r = App("app_downloading", c.progress);
    r.is_installing_engine = c.engine;
    r.app_type = c.app_type;
    // Post waits until the window has handled the record, so the label and bar can be read right
    // after.
    ASSERT_TRUE(Post(r));
    EXPECT_EQ(Text("installing_precent_label"), c.text);
    EXPECT_EQ(Bar(), c.bar);
  }
}

TEST_F(SdkWindowTest, AnAppStateOfAnotherAppChangesNothing) {
  Config().install_priority = 1;
  SdkWindow& w = OpenWindow();
  const std::string text = Text("installing_precent_label");
  // Records for another app, whatever their state, leave the text, the bar and the window
  // untouched.
  for (const char* state : {"app_downloading", "app_install_complete", "app_download_error", "app_installing"}) {
    SCOPED_TRACE(state);
    ASSERT_TRUE(Post(App(state, "0.5", "com.example.other")));
    EXPECT_EQ(Text("installing_precent_label"), text);
    EXPECT_EQ(Bar(), 0);
    EXPECT_FALSE(w.closed());
    EXPECT_FALSE(w.exit_requested());
  }
  // The same kind of record for kAppId does act: the installing text appears and the bar goes to
  // 100.
  ASSERT_TRUE(Post(App("app_installing")));
  EXPECT_EQ(Text("installing_precent_label"), "正在安装DemoGame，请稍候...");
  EXPECT_EQ(Bar(), 100);
}

TEST_F(SdkWindowTest, TaskAndStoreFailuresShowTheSdkFailureText) {
  Config().install_priority = 1;
  process_.record().SetCode(installer::InstallResult::kDownloadFailed);  // a network failure: the main window would say so; this one does not
  // Two task states, given by number, and four store states; each one must end in the same failure
  // text and colour, while the window stays open.
  const std::variant<int, const char*> cases[] = {
      100, 101, "app_download_error", "app_download_pause", "app_download_removed", "kelvane_store_exit",
  };
  for (const auto& what : cases) {
    // A fresh window for each case, so one failure cannot carry over into the next.
    SdkWindow& w = OpenWindow();
    if (std::holds_alternative<int>(what)) {
      SCOPED_TRACE(std::get<int>(what));
      // The designated initializer leaves every other field of the record at its default.
      ASSERT_TRUE(Post(InstallStateRecord{.state = static_cast<installer::InstallTaskState>(std::get<int>(what))}));
    } else {
      SCOPED_TRACE(std::get<const char*>(what));
      ASSERT_TRUE(Post(App(std::get<const char*>(what))));
    }
    auto* label = w.Find<skinui::Label>("installing_precent_label");
    EXPECT_EQ(label->text(), "安装失败，请重新尝试下载");
    EXPECT_EQ(label->text_color(), installer::kFailureTextColor);
    EXPECT_FALSE(w.closed()) << "the window stays until it is closed";
    EXPECT_FALSE(w.exit_requested());
    sdk_->Close(1);
    sdk_.reset();
  }
}

TEST_F(SdkWindowTest, DownloadAndInstallStatesShowTheirTextsAndTheBarFollowsTheDownloadOnly) {
  Config().install_priority = 1;  // share 0.6
  OpenWindow();
  // Installing at 50% before any download progress moves the bar to 0.6×50 = 30, but shows no
  // percent.
  ASSERT_TRUE(Post(InstallStateRecord{.state = installer::kStateInstalling, .component_type = 2, .percent = 50.0}));
  EXPECT_EQ(Text("installing_precent_label"), "正在安装虚拟化组件，请稍候...");
  EXPECT_EQ(Bar(), 30) << "without download progress the install moves the bar";
  // Downloading at 50% shows 30.00% and keeps the bar at 30; component type 2 is named the
  // virtualization component.
  ASSERT_TRUE(Post(InstallStateRecord{.state = installer::kStateDownloading, .component_type = 2, .percent = 50.0}));
  EXPECT_EQ(Text("installing_precent_label"), "30.00% 正在下载虚拟化组件，请稍候...");
  EXPECT_EQ(Bar(), 30);
  // With no component type the download is named the Zebmart component, and 90% maps to 0.6×90 =
  // 54.
  ASSERT_TRUE(Post(InstallStateRecord{.state = installer::kStateDownloading, .percent = 90.0}));
  EXPECT_EQ(Text("installing_precent_label"), "54.00% 正在下载Zebmart组件，请稍候...");
  EXPECT_EQ(Bar(), 54);
  // Type 3 is named the Android subsystem; once download progress has been seen, installing leaves
  // the bar at 54.
  ASSERT_TRUE(Post(InstallStateRecord{.state = installer::kStateInstalling, .component_type = 3, .percent = 10.0}));
  EXPECT_EQ(Text("installing_precent_label"), "正在安装Android子系统，请稍候...");
  EXPECT_EQ(Bar(), 54) << "after download progress the install leaves the bar";
}

TEST_F(SdkWindowTest, CompletionSetsTheMarkAndExitsUnlessTheStoreIsFollowed) {
  // The mark lives under the product key in HKCU.
  const std::string mark_key = ProductLocations::Current().ProductKey() + "\\Mark";
  struct Case {
    int priority;
    bool by_store;  // completion from the store's "app_download_complete" of TovraApp
    bool exits;
    size_t pull_ups;
  } cases[] = {
      {0, false, true, 1},
      {1, false, false, 1},
      {1, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.priority << c.by_store);
    // The mark is reset to 0 for each case, so reading 1 afterwards proves this case wrote it; -1
    // is the answer when it is missing.
    ASSERT_TRUE(base::reg::WriteNumber(base::reg::kHKCU, mark_key, "pczeb.sdk.mark", 0).ok());
    pull_ups_.clear();
    shortcuts_ = 0;
    Config().install_priority = c.priority;
    SdkWindow& w = OpenWindow();
    if (c.by_store) {
      AppStateRecord r = App("app_download_complete");
      r.engine_name = "TovraApp";
      ASSERT_TRUE(Post(r));
      EXPECT_EQ(Bar(), 100);
      EXPECT_EQ(Text("installing_precent_label"), "100.00% 正在下载DemoGame，请稍候...");
    } else {
      ASSERT_TRUE(Post(InstallStateRecord{.state = installer::kStateFinished}));
    }
    EXPECT_EQ(base::reg::ReadNumber(base::reg::kHKCU, mark_key, "pczeb.sdk.mark", -1), 1);
    EXPECT_EQ(pull_ups_.size(), c.pull_ups);
    // Shortcuts are created exactly once in every case.
    EXPECT_EQ(shortcuts_, 1);
    EXPECT_EQ(w.exit_requested(), c.exits);
    if (c.exits) {
      EXPECT_TRUE(skinui::RunUntil([&] { return w.closed(); }, uitest::kWaitMs));
    } else {
      EXPECT_FALSE(w.closed());
    }
    sdk_.reset();
  }
}

TEST_F(SdkWindowTest, TheStoresInstallCompleteEndsTheWindow) {
  Config().install_priority = 1;
  // Marking the product installed makes the window open directly on the installing card.
  MarkInstalled();
  SdkWindow& w = OpenWindow();
  ASSERT_EQ(w.current_card(), "installing_card");
  ASSERT_TRUE(Post(App("app_install_start")));
  EXPECT_EQ(Text("installing_precent_label"), "正在安装DemoGame，请稍候...");
  ASSERT_TRUE(Post(App("app_install_complete")));
  EXPECT_TRUE(w.exit_requested());
  EXPECT_TRUE(skinui::RunUntil([&] { return w.closed(); }, uitest::kWaitMs));
  // The store's install complete closes the window with code 1.
  EXPECT_EQ(w.close_code(), 1);
  // The installing card's exposure ends once, with the run's result and duration.
  auto events = WaitForEvents(11);
  auto ends = Matching(events, "dt_imp_end", {{"card_id", "installing_card"}});
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["error_code"], "0");
  EXPECT_EQ(ends[0].count("duration_time"), 1u);
}

// A picture of one colour, as an icon service would send (BMP data; the decoder reads the
// content, not the name).
std::string IconBytes() {
  // A 104×104 ARGB surface filled with opaque 0x12C034; the icon test later checks that this
  // colour is what gets drawn.
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, 104, 104, 32, SDL_PIXELFORMAT_ARGB8888);
  SDL_FillRect(s, nullptr, SDL_MapRGBA(s->format, 0x12, 0xC0, 0x34, 0xFF));
  std::string tmp = (fs::temp_directory_path() / "kelvane-icon-XXXXXX").string();
  // mkstemp creates a unique file; its descriptor is closed at once so SDL_SaveBMP can write to
  // the path.
  int fd = mkstemp(tmp.data());
  close(fd);
  SDL_SaveBMP(s, tmp.c_str());
  SDL_FreeSurface(s);
  std::string bytes = testing_support::ReadFile(tmp);
  // Only the bytes are kept; the temporary file is removed.
  fs::remove(tmp);
  return bytes;
}

TEST_F(SdkWindowTest, AStalledAppDetailServiceDoesNotHoldTheWindowBack) {
  // The service answers only when the test lets it (or after 20 s).
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  // Shared by pointer so the fetching task, which runs apart from the test, keeps the gate alive
  // as long as it needs it.
  auto gate = std::make_shared<Gate>();
  apps_.fetch_detail = [gate](const std::string& app_id) -> std::optional<data::AppDetail> {
    std::unique_lock lk(gate->mu);
    gate->cv.wait_for(lk, std::chrono::seconds(20), [&] { return gate->open; });
    data::AppDetail d;
    d.pkg_name = app_id;
    d.icon = "https://icons.example/icon.png";
    return d;
  };
  const std::string icon = IconBytes();
  apps_.download = [icon](const std::string&, const fs::path& to) {
    testing_support::WriteFile(to, icon);
    net::HttpResponse r;
    r.http_code = 200;
    return r;
  };
  const auto opened_at = std::chrono::steady_clock::now();
  SdkWindow& w = OpenWindow();
  // The window is up and draws while the service has not answered.
  EXPECT_LT(std::chrono::steady_clock::now() - opened_at, std::chrono::seconds(10));
  // Pumps for 300 ms with a predicate that never holds, so the window keeps drawing while the
  // fetch waits.
  skinui::RunUntil([] { return false; }, 300);
  EXPECT_FALSE(w.app_details_settled());
  // The packaged picture shows until the detail arrives.
  EXPECT_EQ(w.Find<skinui::Label>("app_label")->bk_image(), "img/sdk_zeb.png");
  {
    // open is set under the mutex before the notify, so the waiting fetch sees it.
    std::lock_guard lk(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  // The icon arrives later and the window takes it.
  ASSERT_TRUE(skinui::RunUntil([&] { return w.app_details_settled(); }, uitest::kWaitMs));
  // The downloaded icon is stored in the temp install resources directory as <app id>.png.
  const fs::path expected =
      ProductLocations::Current().TempProductDir(installer::kTempInstallResources) / (std::string(kAppId) + ".png");
  EXPECT_EQ(w.app_icon_path(), expected);
  EXPECT_EQ(w.Find<skinui::Label>("app_label")->bk_image(), expected.string());
}

TEST_F(SdkWindowTest, TheAppIconComesFromTheAppDetailsAndAFailedDownloadKeepsThePackagedPicture) {
  const std::string icon = IconBytes();
  struct Case {
    const char* app_id;
    int http_code;
    bool writes;
    bool fetched;
    bool shown;
  } cases[] = {
      {kAppId, 200, true, true, true},
      {kAppId, 404, true, true, false},
      {kAppId, 200, false, true, false},  // the answer said yes, but no file came
      {"com.pczebsdk.install.demo", 200, true, false, false},
      {"../../etc/evil", 200, true, false, false},
      {"", 200, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.app_id << " " << c.http_code);
    Config().app_id = c.app_id;
    fetched_.clear();
    // Records every id it is asked for and names an icon URL built from that id.
    apps_.fetch_detail = [this](const std::string& app_id) -> std::optional<data::AppDetail> {
      fetched_.push_back(app_id);
      data::AppDetail d;
      d.pkg_name = app_id;
      d.icon = "https://icons.example/" + app_id + ".png";
      return d;
    };
    // Captures c by reference within the iteration. The URL check proves the window downloads
    // exactly the icon the detail named.
    apps_.download = [&](const std::string& url, const fs::path& to) {
      EXPECT_EQ(url, std::string("https://icons.example/") + c.app_id + ".png");
      if (c.writes) testing_support::WriteFile(to, icon);
      net::HttpResponse r;
      r.http_code = c.http_code;
      return r;
    };
    SdkWindow& w = OpenWindow();
    ASSERT_TRUE(skinui::RunUntil([&] { return w.app_details_settled(); }, uitest::kWaitMs));
    // One fetch for the accepted id, none for the others.
    EXPECT_EQ(fetched_.size(), c.fetched ? 1u : 0u);
    const fs::path expected =
        ProductLocations::Current().TempProductDir(installer::kTempInstallResources) / (std::string(c.app_id) + ".png");
    auto* app_label = w.Find<skinui::Label>("app_label");
    if (c.shown) {
      EXPECT_EQ(w.app_icon_path(), expected);
      EXPECT_EQ(app_label->bk_image(), expected.string());
      // The icon is what the window draws there.
      w.EnsureLayout();
      skinui::Canvas canvas = w.Render();
      const skinui::Rect& r = app_label->pos();
      const int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
      // The centre pixel, masked to RGB, must be the fill colour from IconBytes.
      EXPECT_EQ(canvas.pixels()[y * canvas.width() + x] & 0xFFFFFFu, 0x12C034u);
    } else {
      EXPECT_TRUE(w.app_icon_path().empty());
      EXPECT_EQ(app_label->bk_image(), "img/sdk_zeb.png");
      if (c.fetched) {
        EXPECT_FALSE(fs::exists(expected)) << "a failed download leaves no file";
      }
    }
    sdk_->Close(1);
    sdk_.reset();
  }
}

}  // namespace
