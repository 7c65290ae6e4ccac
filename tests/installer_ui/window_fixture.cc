/*
 * Builds the shared window-test process: SetUp loads the skin, points the install directory into
 * the sandbox, shortens timers, aims service requests at an address with no server, and starts
 * analytics over objects_. FakeServices returns service hooks that record into the fixture's
 * fields, taking seen_mu_ for most lists and counters. PumpUntil, PumpFor and Click drive the
 * toolkit loop on the test thread, while EventsOf and WaitForEvent read what reached the sink.
 * TearDown shuts analytics down before stopping tasks, so queued events arrive before the sink
 * stops.
 */
#include "installer_ui/window_fixture.h"

#include <thread>

#include "base/reg_helpers.h"
#include "installer/services/installer_events.h"
#include "platform/resources.h"

namespace installer_ui_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void WindowTest::SetUp() {
  // Runs first, since the sandbox and sink it prepares are used by every step below.
  SinkFixture::SetUp();
  // The toolkit runs for the whole program (tests/skinui/skin_env.cc); the windows draw with
  // the process object's skin, loaded here from this program's resource.
  ASSERT_TRUE(skinui::IsInitialized());
  // The skin package is resource ZIPRES 102 of this test program.
  ASSERT_TRUE(skinui::Skin::Current().SetZip(platform::FindResource("ZIPRES", 102)))
      << "the test program carries no readable skin package";
  process_.locations().SetProductName("Kelvane");
  config_.install_dir = sandbox_.root() / "opt/Marovin/Kelvane";
  config_.display_name = "Demo";
  // Short timers, and no service behind the update and feedback requests.
  pylora_test::SetNumberSetting(base::settings::kCloseLockMsPerComponent, 400);
  pylora_test::SetNumberSetting(base::settings::kCarouselIntervalMs, 1000);
  pylora_test::SetNumberSetting(base::settings::kUpdateRetryPauseMs, 0);
  pylora_test::SetStringSetting(base::settings::kServiceBaseUrl.name, "https://127.0.0.1:9");
  pylora_test::SetStringSetting(base::settings::kDocumentBaseUrl.name, "https://docs.example");
  pylora_test::SetStringSetting(base::settings::kAgreementDocumentId.name, "agree-1");
  pylora_test::SetStringSetting(base::settings::kPrivacyDocumentId.name, "privacy-2");
  objects_ = std::make_unique<installer::LibraryObjects>();
  // Analytics runs over objects_, which stays alive until TearDown has called ShutdownAnalytics.
  installer::SetupAnalytics(*objects_);
}

void WindowTest::TearDown() {
  // Everything the windows queued reaches the sink before it stops.
  installer::ShutdownAnalytics();
  // Asks the background tasks to stop, then waits at most 5 s for them before the base teardown.
  process_.tasks().RequestStop();
  process_.tasks().JoinAll(5s);
  SinkFixture::TearDown();
}

installer::WindowServices WindowTest::FakeServices() {
  installer::WindowServices s;
  s.message_box = [this](skinui::SkinWindow* parent, const std::string& card, const std::string& source_card,
                         const std::string& title, const std::string& text, const installer::FeedbackSettings&,
                         const std::string& confirm, const std::string& cancel) {
    BoxCall call{card, source_card, title, text, confirm, cancel};
    {
      std::lock_guard lk(seen_mu_);
      boxes_.push_back(call);
    }
    // An override receives the parent window and the recorded call; without one, every box returns
    // box_answer_.
    return box_override_ ? box_override_(parent, call) : box_answer_;
  };
  s.feedback_box = [](skinui::SkinWindow*, const std::string&, const installer::FeedbackSettings&) {
    return installer::kDialogClosed;
  };
  s.fetch_feedback_settings = [] { return installer::FeedbackSettings{"123456", "https://kivo.example/g/123456"}; };
  s.open_url = [this](const std::string& url) {
    std::lock_guard lk(seen_mu_);
    opened_urls_.push_back(url);
    return true;
  };
  s.pull_up_store = [this](bool variant) {
    std::lock_guard lk(seen_mu_);
    pull_ups_.push_back(variant);
    return true;
  };
  s.hand_off_app_install = [this] {
    std::lock_guard lk(seen_mu_);
    ++hand_offs_;
    return true;
  };
  // Counts each poll and reports store_runs_; both are atomics, so no lock is taken.
  s.store_running = [this] {
    ++store_polls_;
    return store_runs_.load();
  };
  s.store_poll_period = 20ms;
  // Reports failure for every picture.
  s.download_picture = [](const std::string&, const fs::path&) { return false; };
  s.create_shortcuts = [this] {
    std::lock_guard lk(seen_mu_);
    ++shortcuts_;
  };
  s.chooser = &chooser_;
  s.volumes = &volumes_;
  return s;
}

bool WindowTest::PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  // The timeout is handed to RunUntil as whole milliseconds.
  return skinui::RunUntil(pred, static_cast<int>(timeout.count()));
}

void WindowTest::PumpFor(std::chrono::milliseconds duration) {
  skinui::RunUntil([] { return false; }, static_cast<int>(duration.count()));
}

void WindowTest::Click(skinui::SkinWindow& w, const std::string& name) {
  skinui::PumpEvents();  // lays the window out
  skinui::Control* c = w.FindControl(name);
  ASSERT_NE(c, nullptr) << name;
  ASSERT_TRUE(c->IsShown()) << name << " is not shown";
  const skinui::Rect& r = c->pos();
  // Clicks the centre of the control. A failed assertion here ends only this helper, not the
  // calling test.
  ASSERT_TRUE(w.PostClick((r.left + r.right) / 2, (r.top + r.bottom) / 2)) << name;
  // Pumps for 50 ms so the click's handlers run before Click returns.
  PumpFor(50ms);
}

std::vector<Params> WindowTest::EventsOf(const std::string& code) {
  std::vector<Params> out;
  // Copies the record of every sink event that has this code.
  for (const auto& e : Events())
    if (e.event_code == code) out.push_back(e.record);
  return out;
}

bool WindowTest::WaitForEvent(const std::string& code, const Params& fields, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // do-while checks at least once, even with a zero timeout. A missing field counts as a mismatch,
  // and empty fields match any event with the code.
  do {
    for (const auto& record : EventsOf(code)) {
      bool all = true;
      for (const auto& [k, v] : fields) {
        auto it = record.find(k);
        if (it == record.end() || it->second != v) all = false;
      }
      if (all) return true;
    }
    // Polls every 50 ms until a record matches or the deadline passes.
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void WindowTest::MarkProductInstalled() {
  ASSERT_TRUE(base::reg::WriteString(base::reg::kHKLM, "SOFTWARE\\Marovin\\Kelvane\\Kelvane", "Version", "2.0.0.1").ok());
  ASSERT_TRUE(base::reg::WriteString(base::reg::kHKLM, "SOFTWARE\\Marovin\\Kelvane", "Version", "2.0.0.100").ok());
  ASSERT_TRUE(process_.locations().MarkInstallComplete().ok());
  const fs::path dir = sandbox_.root() / "opt/Marovin/Kelvane/Application/2.0.0.1";
  testing_support::WriteFile(dir / "KelvaneStore.exe", "x");
  testing_support::WriteFile(dir / "Kelvane.exe", "x");
  process_.locations().ResetInstalledCacheForTest();  // asked before, when nothing was there
  ASSERT_TRUE(process_.locations().IsProductInstalled());
}

}  // namespace installer_ui_test
