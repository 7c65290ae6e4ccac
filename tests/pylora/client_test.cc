#include "pylora/pylora_client.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <set>

#include "base/ini.h"
#include "base/settings.h"
#include "common/scoped_sandbox.h"
#include "platform/process.h"
#include "platform/shell_folders.h"
#include "pylora/ini_cache.h"
#include "pylora/log_id.h"
#include "pylora/request_storage.h"
#include "pylora/text_sanitize.h"
#include "pylora_fixture.h"

namespace {
using pylora::PyloraClient;

// PrepareParams is the client's own step; the tests reach it through a subclass.
struct ClientProbe : PyloraClient {
  using PyloraClient::PyloraClient;
  using PyloraClient::PrepareParams;
};

// A client whose SDK log (when debug mode turns it on) lands in the sandbox.
pylora::ClientOptions SandboxOptions(const testing_support::ScopedSandbox& sandbox) {
  pylora::ClientOptions o;
  o.sdk_log_file = sandbox.root() / "pylora_report.log";
  return o;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pylora::PyloraConfig config;
    config.app_key = "KVCLIENTTEST0001";
    config.use_storage = 0;
    config.uninit_wait_ms = 0;
    client_.InitSDK(config);
  }
  testing_support::ScopedSandbox sandbox_;
  ClientProbe client_{SandboxOptions(sandbox_)};
};

TEST_F(ClientTest, LaterStepsWinOverEarlierOnes) {
  client_.set_common_params({{"shared", "common"}, {"only_common", "c"}});
  client_.set_common_param_getters({{"seq", [] { return std::string("from getter"); }},
                                          {"only_getter", [] { return std::string("g"); }}});
  auto r = client_.PrepareParams(
      "code", {{"shared", "caller"}, {"event_time", "1"}, {"A3", "mine"}, {"only_caller", "x"}}, 1234);
  EXPECT_EQ(r["shared"], "common");         // common over caller
  EXPECT_EQ(r["event_time"], "1234");       // fixed field over caller
  EXPECT_EQ(r["A3"], PyloraClient::PyloraDeviceId());
  EXPECT_EQ(r["seq"], "from getter");       // getter over fixed field
  EXPECT_EQ(r["only_caller"], "x");
  EXPECT_EQ(r["only_common"], "c");
  EXPECT_EQ(r["only_getter"], "g");
  EXPECT_EQ(r["event_code"], "code");
  EXPECT_EQ(r["A34"], "1234");
  EXPECT_EQ(r["A50"], r["A3"]);
  EXPECT_EQ(r["A67"], platform::CurrentExePath().filename().string());
  EXPECT_EQ(r["A99"], "Y");
  EXPECT_EQ(r["platform"], "win");
  EXPECT_EQ(r["log_version"], "1.1.2.3");
  EXPECT_EQ(r["report_count"], "0");
  EXPECT_TRUE(std::regex_match(r["A3"], std::regex("[0-9a-f]{32}")));
}

TEST_F(ClientTest, CommonParametersGetTheDeviceIdAndKeepOtherKeys) {
  client_.set_common_params({{"first", "1"}});
  client_.set_common_params({{"second", "2"}, {"first", "one"}});
  const auto& common = client_.common_params();
  EXPECT_EQ(common.at("first"), "one");
  EXPECT_EQ(common.at("second"), "2");
  EXPECT_EQ(common.at("A3"), PyloraClient::PyloraDeviceId());
}

TEST_F(ClientTest, SequenceLogIdAndCounters) {
  auto a = client_.PrepareParams("e", {}, 1);
  auto b = client_.PrepareParams("e", {}, 2);
  EXPECT_EQ(std::stoull(b["seq"]), std::stoull(a["seq"]) + 1);
  EXPECT_NE(a["log_id"], b["log_id"]);
  std::regex guid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  EXPECT_TRUE(std::regex_match(a["log_id"], guid)) << a["log_id"];
  EXPECT_EQ(std::stoll(b["A100"]), std::stoll(a["A100"]) + 1);
  // The counter lives in the PyloraConfig INI file, in the section of the executable.
  auto ini = platform::RoamingAppDataDir() / "Marovin" / "PyloraConfig" / "KVCLIENTTEST0001.ini";
  EXPECT_EQ(base::ReadProfileString(ini, platform::CurrentExePath().filename().string(), "logid"), b["A100"]);
  EXPECT_EQ(a["A88"], "");
  // "A88" comes from the DtConfig file, which the client only reads.
  auto dt = platform::RoamingAppDataDir() / "Marovin" / "DtConfig" / "KVCLIENTTEST0001.ini";
  EXPECT_FALSE(std::filesystem::exists(dt));
}

TEST(ClientTimestamp, ReadsTheSharedTimestamp) {
  testing_support::ScopedSandbox sandbox;
  auto dt = platform::RoamingAppDataDir() / "Marovin" / "DtConfig" / "KVTIMESTAMP00001.ini";
  ASSERT_TRUE(base::WriteProfileString(dt, "seq_time", "timestamp", "1699999999"));
  pylora::PyloraConfig config;
  config.app_key = "KVTIMESTAMP00001";
  config.use_storage = 0;
  config.uninit_wait_ms = 0;
  ClientProbe client(SandboxOptions(sandbox));
  client.InitSDK(config);
  EXPECT_EQ(client.PrepareParams("e", {}, 1)["A88"], "1699999999");
  // Another program moves the timestamp on; the client's counter writes leave it alone.
  ASSERT_TRUE(base::WriteProfileString(dt, "seq_time", "timestamp", "1700000001"));
  client.PrepareParams("e", {}, 2);
  EXPECT_EQ(base::ReadProfileString(dt, "seq_time", "timestamp"), "1700000001");
  client.UninitSDK();
}

TEST(ClientDebug, DebugModeUsesTheDebugKey) {
  testing_support::ScopedSandbox sandbox;
  pylora::PyloraConfig config;
  config.app_key = "KVNOTTHEDEBUGKEY";
  config.debug = true;
  config.use_storage = 0;
  config.uninit_wait_ms = 0;
  ClientProbe client(SandboxOptions(sandbox));
  client.InitSDK(config);
  EXPECT_EQ(client.config().app_key, base::settings::kAnalyticsDebugAppKey.fallback);
  client.UninitSDK();
}

TEST(TextSanitize, RepairsOrReplacesInvalidText) {
  struct Case {
    std::string in, code_page, out;
  } cases[] = {
      {"", "CP936", ""},
      {"plain \xE4\xBD\xA0", "CP936", "plain \xE4\xBD\xA0"},              // valid UTF-8 unchanged
      {"\xC4\xE3\xBA\xC3", "CP936", "\xE4\xBD\xA0\xE5\xA5\xBD"},          // GBK "ni hao"
      {"caf\xE9", "CP1252", "caf\xC3\xA9"},
      {"\xED\xA0\x80", "CP1252", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},         // a surrogate is not UTF-8
      {"\x80\x80\x80\x80", "CP1252", "Invalid UTF-8 String"},             // 12 bytes cut at 10
      {"\xFF", "NO-SUCH-CODE-PAGE", "Invalid UTF-8 String"},
  };
  for (const auto& c : cases) EXPECT_EQ(pylora::SanitizeText(c.in, c.code_page), c.out) << c.in;
}

TEST(TextSanitize, ParametersAreSanitisedInTheRecord) {
  testing_support::ScopedSandbox sandbox;
  pylora::PyloraConfig config;
  config.app_key = "KVSANITIZE000001";
  config.use_storage = 0;
  config.uninit_wait_ms = 0;
  ClientProbe client(SandboxOptions(sandbox));
  client.InitSDK(config);
  // The default legacy code page is GBK.
  client.set_common_params({{"common_gbk", "\xC4\xE3"}});
  client.set_common_param_getters({{"getter_gbk", [] { return std::string("\xBA\xC3"); }}});
  auto r = client.PrepareParams("e", {{"caller_gbk", "\xC4\xE3\xBA\xC3"}}, 1);
  EXPECT_EQ(r["caller_gbk"], "\xE4\xBD\xA0\xE5\xA5\xBD");
  EXPECT_EQ(r["common_gbk"], "\xE4\xBD\xA0");
  EXPECT_EQ(r["getter_gbk"], "\xE5\xA5\xBD");
  client.set_common_param_getters({});
  client.UninitSDK();
}

TEST(LogId, FormatAndAForkedChildDrawsItsOwnBytes) {
  const std::regex guid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::string first = pylora::NewLogId();  // this thread now holds a batch of random bytes
  EXPECT_TRUE(std::regex_match(first, guid)) << first;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    std::string id = pylora::NewLogId();
    _exit(write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string mine = pylora::NewLogId();
  std::string child(36, '\0');
  ASSERT_EQ(read(fds[0], child.data(), child.size()), 36);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(std::regex_match(child, guid)) << child;
  EXPECT_NE(child, mine);  // not the next bytes of the parent's batch
  EXPECT_NE(mine, first);
}

// Report leaves encoding to the transport manager: an event that cannot be encoded (its
// frame would not fit the 16-bit length) is dropped there, never stored, and the events
// around it go on.
class ClientIntake : public pylora_test::SinkFixture {};

TEST_F(ClientIntake, AnEventThatCannotBeEncodedIsDroppedNotStored) {
  pylora::PyloraConfig config;
  config.app_key = "KVINTAKETEST0001";
  config.storage_dir = (sandbox_.root() / "store").string();
  std::filesystem::create_directories(config.storage_dir);
  config.use_storage = 1;
  config.uninit_wait_ms = 1000;
  PyloraClient client(SandboxOptions(sandbox_));
  client.InitSDK(config);
  std::mt19937 rng(7);
  std::string noise(300000, '0');
  for (char& c : noise) c = "0123456789abcdef"[rng() % 16];  // compresses to about half
  client.Report("too_big", {{"noise", noise}});
  client.Report("fits", {{"small", "1"}});
  ASSERT_TRUE(sink_->WaitForEvents(1, std::chrono::seconds(10)));
  client.UninitSDK();
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_code, "fits");
  SQLite::Database db(pylora::RequestStorage::DatabasePath(config.storage_dir, config.app_key).string(),
                      SQLite::OPEN_READONLY);
  SQLite::Statement rows(db, "SELECT COUNT(*) FROM pylora_events");
  ASSERT_TRUE(rows.executeStep());
  EXPECT_EQ(rows.getColumn(0).getInt64(), 0);
}

// Two runs of a second program: "seq" starts again at 0, "A100" continues, the device id
// stays, and every event arrives at the sink.
class ClientRestart : public pylora_test::SinkFixture {};

TEST_F(ClientRestart, CountersContinueAcrossRuns) {
  auto probe = platform::CurrentExePath().parent_path() / "pylora_probe";
  std::string storage = (sandbox_.root() / "store").string();
  for (int run = 0; run < 2; ++run) {
    platform::StartOptions opts;
    opts.wait = true;
    opts.timeout = std::chrono::seconds(20);
    auto res = platform::StartProcess(probe, {storage, "3"}, opts);
    ASSERT_TRUE(res.started);
    ASSERT_EQ(res.exit_code, 0);
  }
  ASSERT_TRUE(sink_->WaitForEvents(6, std::chrono::seconds(5)));
  auto events = Events();
  ASSERT_EQ(events.size(), 6u);
  std::vector<std::string> seq, a100;
  std::set<std::string> devices;
  // Events of one run may arrive in any order; sort each run by its "index".
  for (int run = 0; run < 2; ++run) {
    std::vector<std::map<std::string, std::string>> of_run(3);
    for (int i = 0; i < 3; ++i) {
      const auto& rec = events[static_cast<size_t>(run * 3 + i)].record;
      of_run[static_cast<size_t>(std::stoi(rec.at("index")))] = rec;
    }
    for (const auto& rec : of_run) {
      seq.push_back(rec.at("seq"));
      a100.push_back(rec.at("A100"));
      devices.insert(rec.at("A3"));
      EXPECT_EQ(rec.at("A67"), "pylora_probe");
      EXPECT_EQ(rec.at("probe"), "1");
    }
  }
  EXPECT_EQ(seq, (std::vector<std::string>{"0", "1", "2", "0", "1", "2"}));
  EXPECT_EQ(a100, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(devices.size(), 1u);
  for (const auto& e : events) {
    EXPECT_EQ(e.app_key, base::settings::kAnalyticsAppKey.fallback);
    EXPECT_EQ(e.event_code, "probe_event");
  }
}

}  // namespace
