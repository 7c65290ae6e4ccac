// The real KelvaneInstaller.exe in its windows on an X server of the test's own, driven as a
// person would: real mouse clicks (XTest) where the layout puts the controls, the desktop's
// close command, screenshots of the window. The services stand-in serves the release and the
// carousel pictures; the stand-in store takes the hand-off; an analytics sink takes the
// window's events.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/scoped_env.h"
#include "e2e/layout_probe.h"
#include "e2e/window_run.h"
#include "installer/engine/install_result.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "support/x_driver.h"

namespace {
namespace fs = std::filesystem;
using installer::InstallResult;
using kvtest::JsonLines;
using namespace std::chrono_literals;

class WindowInstall : public kvtest::WindowRunTest {
 protected:
  explicit WindowInstall(const std::string& screen = "1280x800x24") : xvfb_(screen), x_(xvfb_.display()) {}
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(x_.connected()) << x_.last_error();
    display_ = xvfb_.display();
    WindowRunTest::SetUp();
  }
  kvtest::XDriver& x() { return x_; }

  // A screen of the reviewed set in docs/screens/ (scripts/screens.sh): with
  // KELVANE_SCREENS_DIR set it is written there; otherwise, when `compare` and a kept picture
  // exists, the window must look like it within the driver's tolerance (a diff picture is
  // left in the sandbox's parent folder when it does not).
  void Screen(kvtest::XWindowId window, const std::string& name, bool compare = true) {
    std::this_thread::sleep_for(300ms);  // the window's next frame is painted
    if (const char* dir = std::getenv("KELVANE_SCREENS_DIR")) {
      ASSERT_TRUE(x().Screenshot(window, fs::path(dir) / (name + ".png"))) << x().last_error();
      return;
    }
    const fs::path kept = fs::path(KELVANE_SOURCE_DIR) / "docs/screens" / (name + ".png");
    if (!compare || !fs::exists(kept)) return;
    const std::optional<kvtest::Image> expected = kvtest::LoadPng(kept);
    ASSERT_TRUE(expected) << kept;
    const fs::path shot = sb_.root() / (name + ".png");
    const fs::path diff = sb_.root().parent_path() / ("kelvane-screen-diff-" + name + ".png");
    // A slow build (a sanitizer's) may take longer than the pause above to paint a large
    // window: the picture is taken again until it matches or the time is up.
    auto result = x().WaitForPicture(window, *expected, {}, shot, diff);
    EXPECT_TRUE(result.match) << name << ": " << result.message << " (diff: " << diff << ")";
  }
  // Clicks the control of the window whose layout the probe copies; on a window drawn at
  // `scale` the control is that many times further from the corner on the screen.
  void ClickControl(kvtest::XWindowId window, kvtest::LayoutProbe& probe, const std::string& control, int scale = 1) {
    const kvtest::ClientPoint at = probe.CenterOf(control);
    ASSERT_GE(at.x, 0) << control << " is not visible in the layout copy";
    ASSERT_TRUE(x().Click(window, at.x * scale, at.y * scale)) << x().last_error();
    std::this_thread::sleep_for(300ms);  // a person's pace: the window handles and repaints
  }
  // The main window's layout as the window sets it up for the run's app (the app-install
  // variant: the app's logo in place of the product's) on its start card.
  static std::unique_ptr<kvtest::LayoutProbe> MainProbe() {
    auto probe = std::make_unique<kvtest::LayoutProbe>("kelvan_install_ui.xml");
    probe->SetVisible("title_tag_label", false);
    probe->SetPadding("mini_btn", {498, 16, 0, 0});
    probe->SetVisible("main_logo_tag_label", false);
    probe->SetVisible("main_logo_card", false);
    probe->SetVisible("app_logo_card", true);
    return probe;
  }
  // The same on the installing card.
  static std::unique_ptr<kvtest::LayoutProbe> InstallingProbe() {
    auto probe = MainProbe();
    for (const char* hidden : {"install_start_card", "main_display_card", "custom_install_card"}) probe->SetVisible(hidden, false);
    for (const char* shown : {"installing_display_card", "installing_card"}) probe->SetVisible(shown, true);
    return probe;
  }
  kvtest::XWindowId WaitForWindow(const std::string& wm_class, std::chrono::milliseconds limit = 30s) {
    auto w = x().WaitForWindow(wm_class, limit);
    EXPECT_TRUE(w) << wm_class << ": " << x().last_error() << "\n" << Log();
    std::this_thread::sleep_for(1s);  // mapped; its first frames and input handling follow
    return w.value_or(0);
  }
  // The client size once it is `width`×`height` (or the last one seen after the time-out).
  kvtest::XRect WaitForClientSize(kvtest::XWindowId window, int width, int height) {
    kvtest::XRect r;
    WaitFor([&] {
      r = x().ClientGeometry(window).value_or(kvtest::XRect{});
      return r.width == width && r.height == height;
    }, 10s);
    return r;
  }
  // How many window events of a kind arrived at the sink.
  size_t Count(const std::string& code, const std::string& card, const std::string& element) {
    return Events(code, card, element).size();
  }

  kvtest::XvfbServer xvfb_;
  kvtest::XDriver x_;
};

// A screen large enough for the main window at scale 2 (1328×960 and more while custom).
class WindowInstallHiDpi : public WindowInstall {
 protected:
  WindowInstallHiDpi() : WindowInstall("2560x1600x24") {}
  // Starts the installer and returns its main window once it shows at scale 2, 1328×960 on
  // the screen, with the scale taken from `source` ("GDK_SCALE" or "Xft.dpi").
  kvtest::XWindowId StartAtScaleTwo(const std::string& source) {
    StartInstaller({});
    const kvtest::XWindowId w = WaitForWindow("kelvane_install");
    if (w == 0) return 0;
    const kvtest::XRect client = WaitForClientSize(w, 1328, 960);
    EXPECT_EQ(client.width, 1328);
    EXPECT_EQ(client.height, 960);
    EXPECT_NE(Log().find("display scale 2 (" + source + ")"), std::string::npos) << Log();
    return w;
  }
};

TEST_F(WindowInstall, AgreementThenInstallRunsToTheCompletionCardAndHandsOverToTheStore) {
  StartInstaller({});
  const kvtest::XWindowId w = WaitForWindow("kelvane_install");
  ASSERT_NE(w, 0u);
  const kvtest::XRect client = WaitForClientSize(w, 664, 480);
  EXPECT_EQ(client.width, 664);
  EXPECT_EQ(client.height, 480);
  auto main = MainProbe();
  ASSERT_TRUE(main->ok());
  Screen(w, "main_start");
  ClickControl(w, *main, "authorize_option");
  ClickControl(w, *main, "install_btn");
  EXPECT_EQ(InstallResult{Finish()}, InstallResult::kSuccess) << Log();
  // The completion card's last step marked the install complete.
  EXPECT_EQ(base::reg::ReadString(base::reg::kHKLM, "SOFTWARE\\Marovin\\Kelvane", "InstallComplete"), "5.1.0.100");

  // The completion card handed over to the store, which was not running: it was started
  // with the URL that has it install the run's app.
  auto urls = WaitForLines(StoreUrls(), 1);
  ASSERT_EQ(urls.size(), 1u) << Log();
  EXPECT_EQ(urls[0]["via"], "command_line");
  const std::string url = urls[0]["url"];
  EXPECT_EQ(url.rfind("kelvane://app/callAppAutoAdaptiveEnv?zeb_downloader_channel_id=2001&pkgname=com.example.demo&", 0), 0u)
      << url;
  // What the person did and saw arrived at the analytics stand-in.
  auto authorize = Events("dt_clck", "install_start_card", "authorize_option");
  ASSERT_EQ(authorize.size(), 1u);
  EXPECT_EQ(authorize[0]["setup"], "enable");
  EXPECT_EQ(Count("dt_clck", "install_start_card", "install_btn"), 1u);
  EXPECT_GE(Count("dt_imp", "install_start_card", "install_btn"), 1u);
  EXPECT_GE(Count("dt_imp", "installing_card", "feedback_label"), 1u);
  EXPECT_GE(Count("dt_imp", "install_complete_card", "complete_btn"), 1u);
  EXPECT_EQ(Count("dt_clck", "install_complete_card", "complete_btn"), 1u);
}

TEST_F(WindowInstall, CustomInstallGrowsTheWindowAndInstallingShrinksItBack) {
  ServeThrottled(400000);  // a few seconds of download: time to look at the installing card
  StartInstaller({});
  const kvtest::XWindowId w = WaitForWindow("kelvane_install");
  ASSERT_NE(w, 0u);
  auto main = MainProbe();
  ASSERT_TRUE(main->ok());
  ClickControl(w, *main, "expand_btn");
  kvtest::XRect grown = WaitForClientSize(w, 664, 580);
  EXPECT_EQ(grown.height, 580);
  Screen(w, "main_custom", /*compare=*/false);  // the path names the test's sandbox
  // The copy follows: custom card shown in the taller window.
  main->SetClientSize(664, 580);
  main->SetVisible("custom_install_card", true);
  ClickControl(w, *main, "authorize_option");
  ClickControl(w, *main, "install_btn");
  kvtest::XRect back = WaitForClientSize(w, 664, 480);
  EXPECT_EQ(back.height, 480);
  std::this_thread::sleep_for(1500ms);  // the carousel's pictures are in and it moved on
  Screen(w, "main_installing", /*compare=*/false);  // progress and picture change
  EXPECT_EQ(InstallResult{Finish()}, InstallResult::kSuccess) << Log();
  EXPECT_EQ(Count("dt_clck", "install_start_card", "expand_btn"), 1u);
  EXPECT_GE(Count("dt_imp", "custom_install_card", "browse_btn"), 1u);
  EXPECT_GE(Count("dt_imp_end", "custom_install_card", "browse_btn"), 1u);
}

TEST_F(WindowInstall, TheQuitBoxCancelKeepsTheInstallAndConfirmStopsIt) {
  ServeThrottled(100000);  // the download runs long enough for both questions
  StartInstaller({});
  const kvtest::XWindowId w = WaitForWindow("kelvane_install");
  ASSERT_NE(w, 0u);
  auto start = MainProbe();
  auto main = InstallingProbe();
  kvtest::LayoutProbe box("kelvan_install_messagebox.xml");
  ASSERT_TRUE(main->ok() && box.ok());
  ClickControl(w, *start, "authorize_option");
  ClickControl(w, *start, "install_btn");

  // The feedback box opens over the installing card and closes with its close button.
  kvtest::LayoutProbe feedback("kelvan_install_feedback_box.xml");
  ASSERT_TRUE(feedback.ok());
  ClickControl(w, *main, "feedback_label");
  const kvtest::XWindowId tip = WaitForWindow("kelvane_install_feedback_box", 10s);
  ASSERT_NE(tip, 0u);
  Screen(tip, "feedback_box");
  ClickControl(tip, feedback, "close_btn");
  EXPECT_TRUE(x().WaitUntilGone(tip));

  // Cancel: the box goes, the install goes on.
  ClickControl(w, *main, "close_btn");
  kvtest::XWindowId quit = WaitForWindow("kelvane_install_messagebox", 10s);
  ASSERT_NE(quit, 0u);
  Screen(quit, "message_two_buttons");
  ClickControl(quit, box, "cancel_btn");
  EXPECT_TRUE(x().WaitUntilGone(quit));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(installer_running());
  EXPECT_TRUE(x().IsMapped(w));

  // Confirm: the task stops and the run ends with the user-stop result.
  ClickControl(w, *main, "close_btn");
  quit = WaitForWindow("kelvane_install_messagebox", 10s);
  ASSERT_NE(quit, 0u);
  ClickControl(quit, box, "confirm_btn");
  EXPECT_EQ(InstallResult{Finish(30s)}, InstallResult::kStoppedByUser) << Log();
  EXPECT_EQ(Count("dt_clck", "installing_card", "close_btn"), 2u);
  auto cancel = Events("dt_clck", "quit_install_card", "cancel_btn");
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_EQ(cancel[0]["source_card_id"], "installing_card");
  auto confirm = Events("dt_clck", "quit_install_card", "confirm_btn");
  ASSERT_EQ(confirm.size(), 1u);
  EXPECT_FALSE(confirm[0]["duration_time"].empty());
  EXPECT_TRUE(JsonLines(StoreUrls()).empty()) << "a stopped install hands nothing over";
  EXPECT_EQ(Count("dt_clck", "installing_card", "feedback_label"), 1u);
  EXPECT_EQ(Count("dt_clck", "install_feedback_tip_card", "close_btn"), 1u);
}

// A failed install keeps the window on the installing card with the failure text; closing it
// still asks, and the run ends with the failure's result.
TEST_F(WindowInstall, AFailedInstallShowsItsFailureUntilThePersonQuits) {
  Setting("ServiceBaseUrl", "https://127.0.0.1:9");
  Setting("ServiceTestBaseUrl", "https://127.0.0.1:9/test");
  StartInstaller({"--mode", "1"});
  const kvtest::XWindowId w = WaitForWindow("kelvane_install");
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(WaitFor([&] { return Log().find("request compinfo fail") != std::string::npos; }, 60s)) << Log();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(installer_running()) << "the window stays after a failure";
  Screen(w, "main_failure", /*compare=*/false);  // the carousel moves on
  auto main = InstallingProbe();
  kvtest::LayoutProbe box("kelvan_install_messagebox.xml");
  ClickControl(w, *main, "close_btn");
  const kvtest::XWindowId quit = WaitForWindow("kelvane_install_messagebox", 10s);
  ASSERT_NE(quit, 0u);
  ClickControl(quit, box, "confirm_btn");
  EXPECT_EQ(InstallResult{Finish(30s)}, InstallResult::kUpdateServiceUnreachable) << Log();
  EXPECT_EQ(SinkEvents("dt_error").size(), 1u);
  EXPECT_EQ(Count("dt_clck", "quit_install_card", "confirm_btn"), 1u);
}

// --repair 1 without --mode 2: the main window goes straight to its installing card, runs the
// repair there with its progress, and ends on its own with the repair's code.
TEST_F(WindowInstall, ARepairRunsInTheMainWindow) {
  {
    platform::StartOptions o;
    o.wait = true;
    o.quiet = true;
    o.timeout = 120s;
    auto r = platform::StartProcess(kvtest::BinDir() / "KelvaneInstaller.exe",
                                    {"--mode", "2", "--engine-type", "1", "--disable-self-update", "1", "--pullup-type", "0"}, o);
    ASSERT_EQ(r.exit_code.value_or(-1), 0) << Log();
  }
  const fs::path image = sb_.root() / "opt/Marovin/Kelvane/Image/system.img";
  const std::string intact = testing_support::ReadFile(image);
  fs::resize_file(image, 4096);
  StartInstaller({"--repair", "1"});
  const kvtest::XWindowId w = WaitForWindow("kelvane_install");
  ASSERT_NE(w, 0u);
  EXPECT_EQ(InstallResult{Finish()}, InstallResult::kRepaired) << Log();
  EXPECT_EQ(testing_support::ReadFile(image), intact);
  EXPECT_NE(Log().find("repair: Image: 1 of 1 files differ: system.img (wrong size)"), std::string::npos) << Log();
  const auto calls = JsonLines(TempDir() / "setup_calls.jsonl");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls.back()["component"], "Image");
}

// A second windowed installer while one runs shows the one-button box, ends with 101 and
// shows the running installer's window, which the person had put away.
TEST_F(WindowInstall, ASecondInstallerSaysAnotherOneRuns) {
  StartInstaller({});
  const kvtest::XWindowId first = WaitForWindow("kelvane_install");
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(x().Unmap(first));
  ASSERT_FALSE(x().IsMapped(first));
  const pid_t first_pid = installer_;
  installer_ = -1;
  StartInstaller({});
  const kvtest::XWindowId box = WaitForWindow("kelvane_install_messagebox");
  ASSERT_NE(box, 0u);
  // The kept picture shows the services stand-in's chat group (612034785), the one the
  // windows show, not the built-in number.
  Screen(box, "message_one_button");
  kvtest::LayoutProbe probe("kelvan_install_messagebox.xml");
  probe.SetVisible("cancel_btn", false);
  probe.SetPadding("confirm_btn", {130, 0, 0, 0});
  ClickControl(box, probe, "confirm_btn");
  // That run ends with 101, and so does its error event.
  EXPECT_EQ(InstallResult{Finish(30s)}, InstallResult::kAnotherInstallerRunning);
  installer_ = first_pid;
  EXPECT_TRUE(installer_running());
  EXPECT_TRUE(WaitFor([&] { return x().IsMapped(first); }, 5s)) << "the first installer's window is shown again";
  EXPECT_EQ(x().FocusedWindow(), first);
  ASSERT_TRUE(WaitFor([&] { return !SinkEvents("dt_error").empty(); }, 10s));
  EXPECT_EQ(SinkEvents("dt_error")[0].record["error_code"], "101");
  auto confirm = Events("dt_clck", "none_card", "confirm_btn");
  ASSERT_EQ(confirm.size(), 1u);
  EXPECT_EQ(confirm[0]["source_card_id"], "quit_install_card");
}

// On a desktop at scale 2 (GDK_SCALE=2) the windows are twice as large on the screen and a
// person's clicks land on the controls drawn there: the agreement box, the install button,
// and the quit box's buttons.
TEST_F(WindowInstallHiDpi, AtGdkScaleTwoTheWindowsAreTwiceAsLargeAndTakeClicksWhereTheyAreDrawn) {
  ServeThrottled(100000);  // the download runs long enough for the quit box
  gdk_scale_ = "2";
  const kvtest::XWindowId w = StartAtScaleTwo("GDK_SCALE");
  ASSERT_NE(w, 0u);
  Screen(w, "main_start_2x");
  auto start = MainProbe();
  auto main = InstallingProbe();
  kvtest::LayoutProbe box("kelvan_install_messagebox.xml");
  ASSERT_TRUE(start->ok() && main->ok() && box.ok());
  ClickControl(w, *start, "authorize_option", 2);
  ASSERT_TRUE(WaitFor([&] { return Count("dt_clck", "install_start_card", "authorize_option") == 1; }, 10s));
  EXPECT_EQ(Events("dt_clck", "install_start_card", "authorize_option")[0]["setup"], "enable");
  ClickControl(w, *start, "install_btn", 2);
  ASSERT_TRUE(WaitFor([&] { return Count("dt_clck", "install_start_card", "install_btn") == 1; }, 10s));

  ClickControl(w, *main, "close_btn", 2);
  kvtest::XWindowId quit = WaitForWindow("kelvane_install_messagebox", 10s);
  ASSERT_NE(quit, 0u);
  const kvtest::XRect quit_client = WaitForClientSize(quit, 928, 440);
  EXPECT_EQ(quit_client.width, 928);
  EXPECT_EQ(quit_client.height, 440);
  Screen(quit, "message_two_buttons_2x");
  ClickControl(quit, box, "cancel_btn", 2);
  EXPECT_TRUE(x().WaitUntilGone(quit));
  ASSERT_TRUE(installer_running());
  ClickControl(w, *main, "close_btn", 2);
  quit = WaitForWindow("kelvane_install_messagebox", 10s);
  ASSERT_NE(quit, 0u);
  ClickControl(quit, box, "confirm_btn", 2);
  EXPECT_EQ(InstallResult{Finish(30s)}, InstallResult::kStoppedByUser) << Log();
  EXPECT_EQ(Events("dt_clck", "quit_install_card", "cancel_btn").size(), 1u);
  EXPECT_EQ(Events("dt_clck", "quit_install_card", "confirm_btn").size(), 1u);
}

// Without GDK_SCALE the display's Xft.dpi decides: 192 dpi is scale 2.
TEST_F(WindowInstallHiDpi, AnXftDpiOf192DoublesTheWindow) {
  ASSERT_TRUE(x().SetXResources("Xft.antialias:\t1\nXft.dpi:\t192\n"));
  EXPECT_NE(StartAtScaleTwo("Xft.dpi"), 0u);
}

// The SDK window before the product is installed: its start card, then the install.
TEST_F(WindowInstall, TheSdkWindowInstallsAfterItsButton) {
  StartInstaller({"--install-ui", "1", "--app-id", kAppId});
  const kvtest::XWindowId w = WaitForWindow("kelvane_install_sdk");
  ASSERT_NE(w, 0u);
  const kvtest::XRect client = WaitForClientSize(w, 606, 412);
  EXPECT_EQ(client.width, 606);
  Screen(w, "sdk_start");
  kvtest::LayoutProbe sdk("kelvan_install_sdk_ui.xml");
  ASSERT_TRUE(sdk.ok());
  ClickControl(w, sdk, "authorize_option");
  ClickControl(w, sdk, "install_btn");
  EXPECT_EQ(InstallResult{Finish()}, InstallResult::kSuccess) << Log();
  EXPECT_EQ(base::reg::ReadString(base::reg::kHKLM, "SOFTWARE\\Marovin\\Kelvane", "InstallComplete"), "5.1.0.100");
  auto clicks = Events("dt_clck", "install_start_card", "install_btn");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0]["legacy"], "0");
  EXPECT_GE(WaitForLines(StoreUrls(), 1).size(), 1u) << "the store was pulled up";
}

TEST_F(WindowInstall, TheSdkWindowOfAnInstalledProductGoesStraightToInstallingAndPullsTheStoreUp) {
  StartInstaller({"--mode", "2"});
  ASSERT_EQ(InstallResult{Finish()}, InstallResult::kSuccess) << Log();
  const size_t handed_over = WaitForLines(StoreUrls(), 1).size();

  StartInstaller({"--install-ui", "1", "--app-id", kAppId});
  const kvtest::XWindowId w = WaitForWindow("kelvane_install_sdk");
  ASSERT_NE(w, 0u);
  EXPECT_GT(WaitForLines(StoreUrls(), handed_over + 1).size(), handed_over) << "the store was pulled up";
  Screen(w, "sdk_installing", /*compare=*/false);
  // Straight to the installing card, automatically, without a click on install_btn; with no
  // install to run the window stays there until the person closes it.
  ASSERT_TRUE(WaitFor([&] { return Count("dt_imp", "installing_card", "none_element") >= 1; }, 10s));
  auto clicks = Events("dt_clck", "install_start_card", "install_btn");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0]["legacy"], "1");
  EXPECT_TRUE(installer_running());
  EXPECT_TRUE(x().IsMapped(w));
}

// With app install mode 1 the SDK window stays after the runtime and follows the store: the
// store it pulls up plays the app's download and install, and the last state ends the run.
TEST_F(WindowInstall, TheSdkWindowFollowsTheStoresAppStatesToTheEnd) {
  StartInstaller({"--mode", "2"});
  ASSERT_EQ(InstallResult{Finish()}, InstallResult::kSuccess) << Log();
  InstallerRunTest::TearDown();  // the store of that run is gone: the next pull-up starts one
  ASSERT_TRUE(WaitFor([] { return platform::FindProcessesByExeName("KelvaneStore.exe").empty(); }, 10s));
  std::ofstream(TempDir() / "store_play.json")
      << Json{{"app_id", kAppId}, {"after_url", true}, {"pause_ms", 700},
              {"states", {"app_downloading:0.5", "app_download_complete", "app_installing", "app_install_complete"}}}.dump();

  StartInstaller({"--install-ui", "1", "--app-id", kAppId, "--app-install-mode", "1"});
  const kvtest::XWindowId w = WaitForWindow("kelvane_install_sdk");
  ASSERT_NE(w, 0u);
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(installer_running()) << "the window waits for the store's states";
  EXPECT_EQ(InstallResult{Finish(60s)}, InstallResult::kSuccess) << Log();
  auto urls = JsonLines(StoreUrls());
  ASSERT_FALSE(urls.empty());
  EXPECT_EQ(urls.back()["via"], "command_line");
  EXPECT_GE(Count("dt_imp_end", "installing_card", "none_element"), 1u) << "app_install_complete ended the card";
}

}  // namespace

namespace {

// An X authority file with one MIT-MAGIC-COOKIE-1 for any display (family "wild"), as xauth
// writes it: each field a big-endian 16-bit length and its bytes.
void WriteCookieFile(const fs::path& file, const std::string& cookie) {
  std::string bytes;
  auto field = [&](const std::string& v) {
    bytes.push_back(static_cast<char>(v.size() >> 8));
    bytes.push_back(static_cast<char>(v.size() & 0xff));
    bytes += v;
  };
  bytes += "\xff\xff";  // FamilyWild
  field("");
  field("");
  field("MIT-MAGIC-COOKIE-1");
  field(cookie);
  std::ofstream(file, std::ios::binary) << bytes;
}

// Sets an environment variable for the installers a test starts; the old value comes back.
using testing_support::ScopedEnv;

}  // namespace

// sudo without the person's cookie: the X server refuses the installer. The run says which
// display said what, ends with kNoDisplay within 5 s, and leaves the single-instance lock
// free: the next start (with a display that takes it) opens the main window, not the box
// about another installer.
TEST_F(WindowInstall, AServerThatRefusesTheCookieEndsTheRunClearlyAndFreesTheLock) {
  const fs::path cookies = sb_.root() / "server.xauth";
  WriteCookieFile(cookies, std::string("kelvane-cookie-1", 16));
  kvtest::XvfbServer guarded("1280x800x24", "96", {"-auth", cookies.string()});
  ASSERT_FALSE(guarded.display().empty()) << "Xvfb -auth did not start";
  const fs::path no_cookie = sb_.root() / "empty.xauth";
  std::ofstream(no_cookie).close();
  {
    ScopedEnv xauthority("XAUTHORITY", no_cookie.string());
    ::unsetenv("WAYLAND_DISPLAY");
    display_ = guarded.display();
    const auto started = std::chrono::steady_clock::now();
    StartInstaller({});
    EXPECT_EQ(InstallResult{Finish(20s)}, InstallResult::kNoDisplay) << Log();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  std::ifstream in(sb_.root() / "installer.out");
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Which display, that its server refused, and in the server's own words.
  const std::string said = "DISPLAY=" + guarded.display() + ": the server refused the connection: Authorization required";
  EXPECT_NE(out.find(said), std::string::npos) << out;
  EXPECT_NE(Log().find(said), std::string::npos) << Log();
  EXPECT_NE(Log().find("result 106"), std::string::npos) << Log();

  display_ = xvfb_.display();
  StartInstaller({});
  EXPECT_NE(WaitForWindow("kelvane_install"), 0u);
  EXPECT_FALSE(x().WaitForWindow("kelvane_install_messagebox", 1s)) << "the lock was still held";
}

// A DISPLAY whose server is gone (a stale name from an ended session): nobody answers; the
// run ends the same way.
TEST_F(WindowInstall, AStaleDisplayEndsTheRunClearly) {
  std::string stale;
  {
    kvtest::XvfbServer gone;
    stale = gone.display();
  }
  ASSERT_FALSE(stale.empty());
  ::unsetenv("WAYLAND_DISPLAY");
  display_ = stale;
  const auto started = std::chrono::steady_clock::now();
  StartInstaller({});
  EXPECT_EQ(InstallResult{Finish(20s)}, InstallResult::kNoDisplay) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_NE(Log().find("DISPLAY=" + stale + ": no server answered"), std::string::npos) << Log();
}

// The X server ends while a component downloads: the install stops on the task's own stop
// path (the download is ended, no setup runs, nothing is registered) and the run ends with
// kDisplayLost.
TEST_F(WindowInstall, TheDisplayGoingAwayMidDownloadStopsTheInstall) {
  ServeThrottled(100000);
  // A server of its own, which the test's driver leaves before it goes.
  kvtest::XvfbServer doomed;
  ASSERT_FALSE(doomed.display().empty());
  display_ = doomed.display();
  StartInstaller({});
  {
    kvtest::XDriver driver(doomed.display());
    ASSERT_TRUE(driver.connected()) << driver.last_error();
    const auto w = driver.WaitForWindow("kelvane_install", 30s);
    ASSERT_TRUE(w) << driver.last_error() << "\n" << Log();
    std::this_thread::sleep_for(1s);
    auto start = MainProbe();
    for (const char* control : {"authorize_option", "install_btn"}) {
      const kvtest::ClientPoint at = start->CenterOf(control);
      ASSERT_TRUE(driver.Click(*w, at.x, at.y)) << driver.last_error();
      std::this_thread::sleep_for(300ms);
    }
  }
  ASSERT_TRUE(WaitFor([&] { return Log().find("start download") != std::string::npos; }, 60s)) << Log();
  std::this_thread::sleep_for(500ms);
  doomed.Kill();
  EXPECT_EQ(InstallResult{Finish(30s)}, InstallResult::kDisplayLost) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("display lost: the X server of DISPLAY=" + display_ + " closed the connection"), std::string::npos)
      << log;
  // The stop ended the running download; no setup ran and the product is not registered.
  EXPECT_NE(log.find("download 1 times, result 12"), std::string::npos) << log;
  EXPECT_EQ(log.find("start install "), std::string::npos) << log;
  EXPECT_FALSE(platform::reg::KeyExists(base::reg::kHKLM, "SOFTWARE\\Marovin\\Kelvane"));
  EXPECT_TRUE(JsonLines(StoreUrls()).empty()) << "a stopped install hands nothing over";
}
