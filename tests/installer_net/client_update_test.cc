// The update-service query of the installer against kelvane-services.
#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "installer/services/client_update_fetcher.h"
#include "base/settings.h"
#include "installer/services/env_info_object.h"
#include "installer/run/run_record.h"
#include "installer_net_fixture.h"
#include "platform/registry.h"

namespace {

using installer::InstallResult;
using installer::RequestClientUpdateInfo;
using installer_net_test::ServicesFixture;
using nlohmann::json;

// Each test uses the fixture's running services and release, where Kelvane.7z holds the 19 bytes
// of "store archive bytes" and Image.7z is the type-3 component; behaviours set on the "update"
// endpoint change how the services answer, and the request log records each query the installer
// sent.
class ClientUpdateTest : public ServicesFixture {};

TEST_F(ClientUpdateTest, ReturnsTheReleaseAndSendsTheRequestRecord) {
  // With no behaviour set, one query is enough: the services answer from the fixture's
  // release.json, so the version, exp_id and component order all come from there.
  auto [info, result] = RequestClientUpdateInfo();
  ASSERT_TRUE(info) << result.code;
  EXPECT_EQ(result.code, InstallResult::kSuccess);
  EXPECT_EQ(info->version, "5.2.0.9");
  EXPECT_EQ(info->exp_id, "exp-7");
  ASSERT_EQ(info->components.size(), 2u);
  EXPECT_EQ(info->components[0].name, "Kelvane");
  // 19 is the length of the fixture's Kelvane.7z content, "store archive bytes", and the expected
  // MD5 is taken of the same text.
  EXPECT_EQ(info->components[0].size, 19u);
  EXPECT_EQ(info->components[0].md5, base::Md5Hex("store archive bytes"));
  EXPECT_EQ(info->components[1].type, 3);
  EXPECT_NE(info->components[1].url.find("/release/Image.7z"), std::string::npos);

  // Exactly one logged request shows the query succeeded on its first attempt; the empty prefix is
  // the normal service path, as against "/test" in the debug-mode test.
  json log = kvtest::RequestLog(*services_, "update");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["prefix"], "");
  const json& body = log[0]["body"];
  EXPECT_EQ(body["scene"], 2);
  EXPECT_EQ(body["oem_type"], 0);
  // 3100 is the channel_id the fixture puts into the installer's config, so the body carries the
  // run's channel.
  EXPECT_EQ(body["supply_channel"], 3100);
  // The guid is sent as 32 characters, and the same value is repeated inside env_info.
  EXPECT_EQ(body["guid"].get<std::string>().size(), 32u);
  const json& env = body["env_info"];
  // The 28 names listed together with the size check after the loop mean env_info holds exactly
  // these keys and no others.
  for (const char* key : {"client_type", "oem_type", "cpu_core_number", "physical_memory", "is_auto_pre_download",
                          "is_open_market", "vt_state", "hyperv_state", "vemu_version", "kelvane_version",
                          "architecture", "cpu_vendor", "cpu_model", "graphics_model", "graphics_vendor", "guid",
                          "image_version", "locale", "login_openid", "login_type", "main_version", "media_channel",
                          "vorid", "region", "system_version", "max_disk_size", "zeb_install_time", "zeb_open_time"})
    EXPECT_TRUE(env.contains(key)) << key;
  EXPECT_EQ(env.size(), 28u);
  EXPECT_EQ(env["guid"], body["guid"]);
  EXPECT_EQ(env["main_version"], "1.0.0.0");
  EXPECT_EQ(env["media_channel"], "2000");
}

// Each faulty answer is final: the request log grows by exactly one per case, so no retry and no
// fallback request follows an answer that arrived but could not be used. The cases are a non-zero
// code, an empty component list, a component without md5, data without version, and a body that is
// not JSON.
TEST_F(ClientUpdateTest, FaultyAnswersFailWithResultSixWithoutRetrying) {
  struct Case {
    const char* what;
    json behaviour;
  } cases[] = {
      {"code 3", {{"code", 3}}},
      {"empty components", {{"empty_components", true}}},
      {"component without md5", {{"drop_component_keys", {"md5"}}}},
      {"no data version", {{"drop_data_keys", {"version"}}}},
      {"not JSON", {{"answer_text", "<html>busy</html>"}}},
  };
  // The log accumulates across cases, so the expected count is a running total: after the third
  // case it must be 3.
  int requests = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(kvtest::SetBehaviour(*services_, "update", c.behaviour));
    auto [info, result] = RequestClientUpdateInfo();
    EXPECT_FALSE(info.has_value()) << c.what;
    EXPECT_EQ(result.code, InstallResult::kUpdateAnswerUnusable) << c.what;
    EXPECT_EQ(kvtest::RequestLog(*services_, "update").size(), static_cast<size_t>(++requests)) << c.what;
  }
}

// A release version of 4,000,000 characters never becomes the run's version: the answer is
// refused as unusable, and the log names the field and its length, not its text.
TEST_F(ClientUpdateTest, OverlongReleaseVersionIsRefused) {
  // The logger writes into the sandbox so the test can read the refusal line back from
  // log/update.log.
  process_.logger().OpenIn(sandbox_.root() / "log", "update");
  // Everything but the version is well formed, so the refusal can only come from the version's
  // length; answer_text makes the services send this text as it is.
  json answer = {{"code", 0},
                 {"data",
                  {{"version", std::string(4'000'000, '9')},
                   {"components", {{{"size", 1}, {"type", 1}, {"name", "Kelvane"}, {"url", "https://h/k.7z"}, {"md5", "a"},
                                    {"version", "1"}}}}}}};
  ASSERT_TRUE(kvtest::SetBehaviour(*services_, "update", {{"answer_text", answer.dump()}}));
  auto [info, result] = RequestClientUpdateInfo();
  process_.logger().Close();
  EXPECT_FALSE(info.has_value());
  EXPECT_EQ(result.code, InstallResult::kUpdateAnswerUnusable);
  const std::string log = testing_support::ReadFile(sandbox_.root() / "log/update.log");
  // The log line names the field and its 4,000,000-byte length against the limit of 64, and the
  // size check below shows the long value itself was never written out.
  EXPECT_NE(log.find("json parse fail, [json.exception.out_of_range.406] key \"version\" is 4000000 bytes long, more than 64"),
            std::string::npos)
      << log.substr(0, 2000);
  EXPECT_LT(log.size(), 10'000u);
}

TEST_F(ClientUpdateTest, AnswerWithoutExpIdHasNoExperiment) {
  // Dropping exp_id from data still leaves a usable answer: its absence is not a failure, only an
  // empty optional.
  ASSERT_TRUE(kvtest::SetBehaviour(*services_, "update", {{"drop_data_keys", {"exp_id"}}}));
  auto [info, result] = RequestClientUpdateInfo();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->exp_id.has_value());
  EXPECT_TRUE(result.ok());
}

TEST_F(ClientUpdateTest, FifteenFailedAttemptsThenTheFallbackSucceeds) {
  // With a 20 ms pause per retry, the 15 failures must cost at least 15 × 20 = 300 ms, which the
  // elapsed check confirms.
  kvtest::SetSetting(base::settings::kUpdateRetryPauseMs, 20);
  // The services answer 503 to the first 15 requests, which uses up the libcurl attempts; the
  // 16th, sent by the fallback transport, gets the normal answer.
  ASSERT_TRUE(kvtest::SetBehaviour(*services_, "update", {{"status", 503}, {"fail_first", 15}}));
  auto start = std::chrono::steady_clock::now();
  auto [info, result] = RequestClientUpdateInfo();
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(info);
  EXPECT_EQ(info->components.size(), 2u);
  // The fallback answered: the libcurl failure is dropped, so a complete install ends with 0.
  EXPECT_EQ(result.code, InstallResult::kSuccess);
  // All four detail slots are zero: the earlier 503s are not kept once the fallback has succeeded.
  EXPECT_EQ(result.details, (std::array<int32_t, 4>{}));
  EXPECT_GE(elapsed, std::chrono::milliseconds(15 * 20));

  json log = kvtest::RequestLog(*services_, "update");
  // 16 requests: 15 over libcurl and one over the fallback, told apart by the fallback's own
  // User-Agent; the fallback resends the same body as the first attempt.
  ASSERT_EQ(log.size(), 16u);
  EXPECT_NE(log[14]["headers"]["User-Agent"], "kelvane_install");
  EXPECT_EQ(log[15]["headers"]["User-Agent"], "kelvane_install");
  EXPECT_EQ(log[15]["body"], log[0]["body"]);
}

TEST_F(ClientUpdateTest, AStopBetweenAttemptsEndsTheQueryWithoutTheFallback) {
  ASSERT_TRUE(kvtest::SetBehaviour(*services_, "update", {{"status", 503}}));
  int waits = 0;
  // The wait callback stops the query on its third call: waits becomes 1 and 2 (go on), then 3
  // (stop), so three requests are sent and the fallback is never tried.
  auto [info, result] = RequestClientUpdateInfo([&](std::chrono::milliseconds) { return ++waits < 3; });
  EXPECT_FALSE(info.has_value());
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(result.code, InstallResult::kStoppedByUser);
  EXPECT_EQ(kvtest::RequestLog(*services_, "update").size(), 3u);  // no fallback request
}

TEST_F(ClientUpdateTest, ServiceDownOnBothTransportsRecordsAllDetailCodes) {
  ASSERT_TRUE(kvtest::SetBehaviour(*services_, "update", {{"status", 503}}));
  auto [info, result] = RequestClientUpdateInfo();
  EXPECT_FALSE(info.has_value());
  EXPECT_EQ(result.code, InstallResult::kUpdateServiceUnreachable);
  // The slots read as libcurl status, libcurl error, fallback status, fallback error: both
  // transports got HTTP 503 without a transport error.
  EXPECT_EQ(result.details, (std::array<int32_t, 4>{503, 0, 503, 0}));
  // The query reports; the run record is the task's to write.
  EXPECT_EQ(installer::CurrentRunRecord().code(), InstallResult::kSuccess);
  // Again 15 libcurl attempts plus one fallback request.
  EXPECT_EQ(kvtest::RequestLog(*services_, "update").size(), 16u);
}

// An answer that trickles in, or one far too big, ends every attempt by the deadline or at
// the cap: the query fails with "unreachable" and the details of both transports, in a time
// bounded by the attempts and their deadline.
TEST_F(ClientUpdateTest, AnswersThatNeverEndOrAreTooBigAreRefused) {
  // A 1 s deadline keeps each attempt short; 16 attempts of about a second each fit well inside
  // the 40 s bound.
  kvtest::SetSetting(base::settings::kHttpRequestDeadlineSeconds, 1);
  struct Case {
    const char* what;
    json behaviour;
    std::array<int32_t, 4> details;
    const char* line;
  } cases[] = {
      {"trickle", {{"trickle_length", 1000000}, {"trickle_interval_ms", 400}}, {200, 28, 200, 12002},
       "ended: no complete answer within its deadline of 1000 ms"},
      {"oversized", {{"pad_to", 8 << 20}}, {200, 63, 200, 223}, "refused: the answer has over 4194304 bytes"},
  };
  // The trickle case sends 1,000,000 bytes at 400 ms intervals, so no answer completes within 1000
  // ms; the oversized one pads to 8 << 20 = 8,388,608 bytes, twice the 4,194,304-byte cap. Each
  // case has its own detail codes and log line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(kvtest::SetBehaviour(*services_, "update", c.behaviour));
    // A separate log file per case keeps the search from matching a line written for the other
    // case.
    const std::string log_name = std::string("update_") + c.what;
    process_.logger().OpenIn(sandbox_.root() / "log", log_name);
    const auto start = std::chrono::steady_clock::now();
    auto [info, result] = RequestClientUpdateInfo();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    process_.logger().Close();
    EXPECT_FALSE(info.has_value());
    EXPECT_EQ(result.code, InstallResult::kUpdateServiceUnreachable);
    EXPECT_EQ(result.details, c.details);
    // 15 attempts and the fallback, each at most about the deadline.
    EXPECT_LT(elapsed, std::chrono::seconds(40));
    const std::string log = testing_support::ReadFile(sandbox_.root() / "log" / (log_name + ".log"));
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(kvtest::RequestLog(*services_, "update").size(), 16u);
    // Resetting clears the behaviour and the request log, so the next case again counts from zero
    // up to 16.
    ASSERT_TRUE(kvtest::ResetServices(*services_));
  }
}

TEST_F(ClientUpdateTest, UnreachableServiceReportsTransportErrors) {
  // The port is read before Stop so the base URL can name the address the services just left,
  // where nothing listens any more.
  int port = services_->https_port();
  services_->Stop();
  kvtest::SetSetting(base::settings::kServiceBaseUrl, "https://127.0.0.1:" + std::to_string(port));
  auto [info, result] = RequestClientUpdateInfo();
  EXPECT_FALSE(info.has_value());
  EXPECT_EQ(result.code, InstallResult::kUpdateServiceUnreachable);
  // CURLE_COULDNT_CONNECT over libcurl; the fallback's 404 with its "cannot connect".
  EXPECT_EQ(result.details, (std::array<int32_t, 4>{0, 7, 404, 12029}));
}

TEST_F(ClientUpdateTest, ApiDebugModeOfTheUserSelectsTheTestService) {
  // Setting api_debug_mode to 1 in the current user's hive makes the query use the "/test" path
  // prefix instead of the empty one.
  platform::reg::CreateKey(platform::Hive::kCurrentUser, "SOFTWARE\\Marovin\\Kelvane");
  platform::reg::SetValue(platform::Hive::kCurrentUser, "SOFTWARE\\Marovin\\Kelvane", "api_debug_mode",
                          platform::RegValue::Qword(1));
  ASSERT_TRUE(RequestClientUpdateInfo().info);
  json log = kvtest::RequestLog(*services_, "update");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["prefix"], "/test");
}

}  // namespace
