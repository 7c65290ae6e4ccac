// The installer's getters read the product's registry values for every event. Values read
// once are kept in memory by the registry store, so these tests show that a value another
// process writes (here kelvane-reg, as a component's setup would) is in the very next event.
#include "installer/services/installer_events.h"
#include "installer/run/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "envinfo/screen_facts.h"
#include "installer/services/library_objects.h"
#include "installer/engine/product_locations.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "pylora/pylora_client.h"
#include "pylora/pylora_fixture.h"

namespace {
using Record = std::map<std::string, std::string>;

void RunReg(const std::vector<std::string>& args) {
  platform::StartOptions opts;
  opts.wait = true;
  opts.quiet = true;
  opts.timeout = std::chrono::seconds(20);
  auto res = platform::StartProcess(KELVANE_REG_TOOL, args, opts);
  ASSERT_TRUE(res.started);
  ASSERT_EQ(res.exit_code, 0) << args[1] << " " << args[3];
}

class InstallerEventsTest : public pylora_test::SinkFixture {
 protected:
  void TearDown() override {
    installer::ShutdownAnalytics();
    SinkFixture::TearDown();
  }
  // The record of the one event with this code that reached the sink.
  Record EventRecord(const std::string& code) {
    auto events = analytics_sink::ReadEvents(sink_->db_path());
    if (!events) return {};
    for (const auto& e : *events)
      if (e.event_code == code) return e.record;
    return {};
  }
  installer::Process process_;  // the run these events belong to
};

// Shutting the analytics down lets go of the run's client, so the client (and what its getters
// hold: the screen watch with its refresher thread) ends with the process's library objects,
// before the program's statics unload the libraries those threads run in.
TEST_F(InstallerEventsTest, ShutdownLeavesTheClientToItsOwner) {
  installer::LibraryObjects objects;
  installer::SetupAnalytics(objects);
  objects.analytics->Report("one", {});
  std::weak_ptr<pylora::PyloraClient> client = objects.analytics;
  std::weak_ptr<envinfo::ScreenWatch> screen = objects.screen;
  installer::ShutdownAnalytics();
  objects.analytics.reset();
  EXPECT_TRUE(client.expired());
  objects.screen.reset();
  EXPECT_TRUE(screen.expired());
}

TEST_F(InstallerEventsTest, AValueAnotherProcessWritesIsInTheNextEvent) {
  installer::LibraryObjects objects;
  auto client = objects.analytics;
  installer::SetupAnalytics(objects);
  auto& loc = installer::ProductLocations::Current();
  const std::string hklm = "HKLM\\" + loc.ProductKey();
  const std::string hkcu_store = "HKCU\\" + loc.KeyPath(installer::kComponentStore);

  // Two events first, so the getters' values are held in memory when the others change.
  client->Report("before_1", {});
  uint64_t served = platform::reg::ValuesServedFromMemory();
  client->Report("before_2", {});
  EXPECT_GT(platform::reg::ValuesServedFromMemory(), served);

  RunReg({"add", hklm, "/v", "ExperimentId", "/t", "REG_SZ", "/d", "exp-42", "/f"});
  RunReg({"add", hklm, "/v", "Version", "/t", "REG_SZ", "/d", "3.1.0.7", "/f"});
  RunReg({"add", hklm, "/v", "ChannelId", "/t", "REG_QWORD", "/d", "1234", "/f"});
  RunReg({"add", hklm, "/v", "ClientType", "/t", "REG_QWORD", "/d", "2", "/f"});
  RunReg({"add", hkcu_store, "/v", "is_system_tray_mode", "/t", "REG_QWORD", "/d", "1", "/f"});
  client->Report("after", {});
  ASSERT_TRUE(sink_->WaitForEvents(3, std::chrono::seconds(10)));

  struct Case {
    const char* key;
    const char* before;
    const char* after;
  } cases[] = {
      {"exp_id", "0", "exp-42"},
      {"main_version", "1.0.0.0", "3.1.0.7"},
      {"media_channel", "2000", "1234"},
      {"client_type", "", "2"},
      {"is_system_tray_mode", "-1", "1"},
  };
  Record before = EventRecord("before_2"), after = EventRecord("after");
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  for (const auto& c : cases) {
    EXPECT_EQ(before[c.key], c.before) << c.key;
    EXPECT_EQ(after[c.key], c.after) << c.key;
  }
}

}  // namespace
