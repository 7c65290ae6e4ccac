/*
 * Implements the window-test helpers. Click posts a click at a control's centre. ParentWindow
 * records whether its window was enabled for each non-close message it handles. UiRunTest prepares
 * the skin, product name and analytics for each test, and at teardown waits up to 60 s for
 * diagnosis threads before shutting analytics down. WaitForEvents and Matching read the sink's
 * events and filter them by code and record fields.
 */
#include "installer_ui/dialogs_fixture.h"

#include <thread>

#include "installer/services/diagnosis.h"
#include "installer/services/installer_events.h"
#include "installer/engine/product_locations.h"
#include "platform/resources.h"

namespace uitest {

bool Click(skinui::SkinWindow& w, const char* name) {
  // Layout runs first so that pos() gives the control's current rectangle.
  w.EnsureLayout();
  skinui::Control* c = w.FindControl(name);
  if (!c) return false;
  const skinui::Rect& r = c->pos();
  // The centre uses integer halving: left 10 and right 31 give x 20.
  return w.PostClick((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

intptr_t ParentWindow::HandleMessage(uint32_t msg, uintptr_t, intptr_t, bool& handled) {
  // A close message is neither recorded nor marked handled.
  if (msg == skinui::kMsgClose) return 0;
  enabled_when_messaged.push_back(window_enabled());
  handled = true;
  return 0;
}

void UiRunTest::SetUp() {
  SinkFixture::SetUp();
  ASSERT_TRUE(skin_.SetZip(platform::FindResource("ZIPRES", 102)));
  // If SetZip fails, the ASSERT ends SetUp early and no skin scope is created.
  skin_scope_.emplace(skin_);
  installer::ProductLocations::Current().SetProductName("Kelvane");
  installer::SetupAnalytics(objects_);
}

void UiRunTest::TearDown() {
  // Feedback actions with diagnosis leave a collection running on the run's tasks.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (installer::DiagnosisThreadsRunning() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  installer::ShutdownAnalytics();
  SinkFixture::TearDown();
}

std::vector<analytics_sink::StoredEvent> UiRunTest::WaitForEvents(size_t count) {
  const bool arrived = sink_->WaitForEvents(count, std::chrono::seconds(15));
  auto events = Events();
  // On timeout, each event's code and three fields are listed, with "-" for a missing field. The
  // test fails, but the events that did arrive are still returned.
  if (!arrived) {
    std::string seen;
    for (const auto& e : events) {
      auto field = [&](const char* k) { auto it = e.record.find(k); return it == e.record.end() ? std::string("-") : it->second; };
      seen += e.event_code + " " + field("card_id") + " " + field("element_id") + " " + field("source_card_id") + "\n";
    }
    ADD_FAILURE() << "only " << events.size() << " of " << count << " events arrived:\n" << seen;
  }
  return events;
}

std::vector<Record> UiRunTest::Matching(const std::vector<analytics_sink::StoredEvent>& events,
                                        const std::string& code, const Record& match) {
  std::vector<Record> out;
  for (const auto& e : events) {
    if (e.event_code != code) continue;
    bool all = true;
    for (const auto& [k, v] : match) {
      auto it = e.record.find(k);
      // A key missing from the record counts as a mismatch. An empty match keeps every event with
      // that code.
      if (it == e.record.end() || it->second != v) all = false;
    }
    if (all) out.push_back(e.record);
  }
  return out;
}

}  // namespace uitest
