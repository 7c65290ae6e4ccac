// The recall and app-detail fetchers against kelvane-services, with "Configs.db" as cache.
#include <gtest/gtest.h>

#include "common/scoped_sandbox.h"
#include "localdb/config_table.h"
#include "localdb/service_fetchers.h"
#include "net/service_admin.h"

namespace {

using nlohmann::json;

// Each test starts its own services process and sandbox. sandbox_ is declared before services_, so
// the sandbox is built first and destroyed last, after the services process is gone.
class FetchersTest : public ::testing::Test {
 protected:
  // Points the fetchers at this test's services process. It also clears the in-process app-detail
  // memory, so an answer cached by an earlier test cannot stand in for a request the log should
  // show.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(services_.Start(&error)) << error;
    kvtest::UseServices(services_);
    data::ClearAppDetailMemoryForTest();
  }
  std::string Base() const { return services_.https_base(); }
  // The cache database path lies under the per-test sandbox root, so rows written here stay within
  // this test's sandbox.
  std::filesystem::path ConfigsDb() const { return sandbox_.root() / "db" / "Configs.db"; }

  testing_support::ScopedSandbox sandbox_;
  kvtest::ServicesProcess services_;
};

// Checks the wire format of one recall call. The business id travels both as the
// Ual-Access-Businessid header and inside condition, and listS is passed through unchanged. The
// request id must be 36 characters long and contain none of a–f or braces, so a lower-case or
// braced id fails.
TEST_F(FetchersTest, RecallRequestCarriesCommandConditionsAndRequestId) {
  json listS = {{"scene", {{"repStr", {"s1"}}}}};
  auto fields = data::FetchZebRecall(Base(), "SomeCmd", "somebid", listS);
  ASSERT_TRUE(fields);
  EXPECT_TRUE(fields->contains("content"));
  json log = kvtest::RequestLog(services_, "recall");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["headers"]["Ual-Access-Businessid"], "somebid");
  EXPECT_EQ(log[0]["headers"]["Content-Type"], "application/json");
  const json& body = log[0]["body"];
  EXPECT_EQ(body["reqHead"]["cmd"], "SomeCmd");
  EXPECT_EQ(body["condition"]["bid"], "somebid");
  EXPECT_EQ(body["condition"]["listS"], listS);
  const std::string id = body["reqHead"]["requestId"];
  ASSERT_EQ(id.size(), 36u) << id;
  EXPECT_EQ(id.find_first_of("abcdef{}"), std::string::npos) << id;
}

// Table-driven. Each case reprograms the recall endpoint, and FetchKIVOGroupCfg must take the
// number and the link when they are usable, falling back field by field to DefaultKivoGroupCfg. A
// link is kept only with an http(s) scheme in either case, a host, and no blanks. File, script,
// smb, option-like, host-less and blank-containing links revert to the default link, while the
// number from the same answer is still taken.
TEST_F(FetchersTest, KivoGroupTakesWhatTheServiceGivesAndKeepsDefaultsForTheRest) {
  const data::KivoGroupCfg defaults = data::DefaultKivoGroupCfg();
  struct Case {
    const char* what;
    json behaviour;
    std::string number, link;
  } cases[] = {
      {"full answer", {{"kivo_number", 123456}, {"kivo_group_link", "https://kivo.example/g"}}, "123456",
       "https://kivo.example/g"},
      {"number only", {{"content", R"([{"kivo_number":777}])"}}, "777", defaults.kivo_group_link},
      {"empty queue", {{"empty_queue", true}}, defaults.kivo_number, defaults.kivo_group_link},
      {"content not JSON", {{"content", "oops"}}, defaults.kivo_number, defaults.kivo_group_link},
      {"service down", {{"status", 503}}, defaults.kivo_number, defaults.kivo_group_link},
      // Only web links reach the desktop's opener; anything else keeps the built-in link.
      {"upper-case scheme", {{"kivo_number", 5}, {"kivo_group_link", "HTTP://kivo.example/g"}}, "5", "HTTP://kivo.example/g"},
      {"file link", {{"kivo_number", 6}, {"kivo_group_link", "file:///etc/shadow"}}, "6", defaults.kivo_group_link},
      {"script link", {{"kivo_number", 7}, {"kivo_group_link", "javascript:alert(1)"}}, "7", defaults.kivo_group_link},
      {"other scheme", {{"kivo_number", 8}, {"kivo_group_link", "smb://host/share"}}, "8", defaults.kivo_group_link},
      {"option-like", {{"kivo_number", 9}, {"kivo_group_link", "--help"}}, "9", defaults.kivo_group_link},
      {"no host", {{"kivo_number", 10}, {"kivo_group_link", "https:///etc/passwd"}}, "10", defaults.kivo_group_link},
      {"blank inside", {{"kivo_number", 11}, {"kivo_group_link", "https://kivo.example/g x"}}, "11", defaults.kivo_group_link},
  };
  // Cases run in order against one services process; each sets the recall behaviour right before
  // its own fetch.
  for (const auto& c : cases) {
    ASSERT_TRUE(kvtest::SetBehaviour(services_, "recall", c.behaviour));
    data::KivoGroupCfg cfg = data::FetchKIVOGroupCfg(Base(), "");
    EXPECT_EQ(cfg.kivo_number, c.number) << c.what;
    EXPECT_EQ(cfg.kivo_group_link, c.link) << c.what;
  }
  // Only the first logged request is inspected. With an empty business id passed, the request
  // still carries the fixed RecallBbsFeedbackCfg command and a listS with a scene entry and
  // error_code "0".
  json log = kvtest::RequestLog(services_, "recall");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["body"]["reqHead"]["cmd"], "RecallBbsFeedbackCfg");
  EXPECT_EQ(log[0]["body"]["condition"]["listS"]["scene"]["repStr"][0], "unkown");
  EXPECT_EQ(log[0]["body"]["condition"]["listS"]["error_code"]["repStr"][0], "0");
}

// Walks the three answer sources in turn. The first call goes to the service and is logged once.
// The second call in the same process is answered from memory, so the log stays at one. After the
// memory is cleared and the service answers 503, the row saved in Configs.db answers. A package
// never fetched has no row, so it yields nullopt.
TEST_F(FetchersTest, AppDetailFetchedOnceIsServedFromConfigsDbWhenTheServiceIsDown) {
  const json env_info = {{"client_type", -1}, {"guid", "g"}};
  auto first = data::FetchAppDetail(Base(), "com.demo.game", env_info, ConfigsDb());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pkg_name, "com.demo.game");
  EXPECT_EQ(first->game_type, 1);
  ASSERT_TRUE(first->developer);
  json log = kvtest::RequestLog(services_, "app_detail");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["body"]["pkg_name"], "com.demo.game");
  EXPECT_EQ(log[0]["body"]["env_info"], env_info);

  // Same process: memory answers without a request.
  ASSERT_TRUE(data::FetchAppDetail(Base(), "com.demo.game", env_info, ConfigsDb()));
  EXPECT_EQ(kvtest::RequestLog(services_, "app_detail").size(), 1u);

  // A later run with the service down: the row of the earlier run answers.
  data::ClearAppDetailMemoryForTest();
  // The memory was cleared just before, so the 503 leaves only the database row to answer.
  ASSERT_TRUE(kvtest::SetBehaviour(services_, "app_detail", {{"status", 503}}));
  auto cached = data::FetchAppDetail(Base(), "com.demo.game", env_info, ConfigsDb());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->app_name, first->app_name);
  EXPECT_EQ(cached->icon, first->icon);
  EXPECT_EQ(cached->developer, first->developer);
  EXPECT_FALSE(data::FetchAppDetail(Base(), "com.never.seen", env_info, ConfigsDb()).has_value());

  // Opening the table directly shows the stored form. The key joins a prefix, the package name and
  // the cache kind, and the value holds the app's JSON.
  config_table::ConfigTable table(ConfigsDb());
  auto row = table.get("kelvane.com.demo.game.fetcher.cache.app_detail");
  ASSERT_TRUE(row);
  EXPECT_EQ(json::parse(row->value)["pkg_name"], "com.demo.game");
}

// Two ways the service can fail to describe a package both yield no value: an explicit
// unknown-package answer, and a code-0 answer whose apps field holds plain numbers.
TEST_F(FetchersTest, AppDetailUnknownToTheServiceIsEmpty) {
  ASSERT_TRUE(kvtest::SetBehaviour(services_, "app_detail", {{"unknown_packages", {"com.gone"}}}));
  EXPECT_FALSE(data::FetchAppDetail(Base(), "com.gone", json::object(), ConfigsDb()).has_value());
  ASSERT_TRUE(kvtest::SetBehaviour(services_, "app_detail", {{"answer", {{"code", 0}, {"data", {{"apps", {1, 2}}}}}}}));
  EXPECT_FALSE(data::FetchAppDetail(Base(), "com.gone", json::object(), ConfigsDb()).has_value());
}

}  // namespace
