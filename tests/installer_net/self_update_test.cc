// Self-update against kelvane-services: the newer installer (a script that records how it
// was started) runs only when its detached signature verifies.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "installer/self_update.h"
#include "installer_net_fixture.h"

namespace {

using nlohmann::json;
using installer_net_test::ServicesFixture;

class SelfUpdateTest : public ServicesFixture {
 protected:
  std::vector<std::string> ExtraArgs() override {
    testing_support::WriteFile(newer_ / "KelvaneInstaller_new.exe",
                               "#!/bin/sh\necho \"$@\" > '" + (newer_ / "started").string() + "'\n");
    return {"--installer", (newer_ / "KelvaneInstaller_new.exe").string()};
  }
  bool WaitStarted() {
    for (int i = 0; i < 200; ++i) {
      if (std::filesystem::exists(newer_ / "started") && !testing_support::ReadFile(newer_ / "started").empty())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  kvtest::TempDir newer_;
  std::vector<std::pair<int, int>> steps_;
  installer::SelfUpdateStepReporter reporter_ = [this](int step, int result) { steps_.emplace_back(step, result); };
};

TEST_F(SelfUpdateTest, SignedNewerInstallerIsStartedWithSelfUpdateOff) {
  EXPECT_TRUE(installer::RunSelfUpdateCheck(reporter_));
  EXPECT_EQ(steps_, (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}}));
  ASSERT_TRUE(WaitStarted());
  EXPECT_EQ(testing_support::ReadFile(newer_ / "started"), "--disable-self-update 1\n");

  std::filesystem::path path = installer::SelfUpdateInstallerPath();
  EXPECT_EQ(path.filename().string().rfind("kelvane_installer_", 0), 0u) << path;
  EXPECT_EQ(path.extension(), ".exe");
  EXPECT_EQ(testing_support::ReadFile(path), testing_support::ReadFile(newer_ / "KelvaneInstaller_new.exe"));

  json policy = kvtest::RequestLog(*services_, "policy");
  ASSERT_EQ(policy.size(), 1u);
  const json& body = policy[0]["body"];
  EXPECT_TRUE(body.contains("env_info"));
  EXPECT_EQ(body["version"], installer::Config().version);
  EXPECT_EQ(body["report_data"], installer::Config().report_source);
}

TEST_F(SelfUpdateTest, UnsignedOrWronglySignedInstallerIsNotStarted) {
  for (const char* mode : {"none", "bad", "other_key"}) {
    steps_.clear();
    ASSERT_TRUE(kvtest::SetBehaviour(*services_, "policy", {{"signature", mode}}));
    EXPECT_FALSE(installer::RunSelfUpdateCheck(reporter_)) << mode;
    EXPECT_EQ(steps_, (std::vector<std::pair<int, int>>{{0, 1}, {1, 0}})) << mode;
  }
  // Every attempt fetched the installer itself; none of them ran it.
  json downloads = kvtest::RequestLog(*services_, "installer");
  size_t installer_gets = 0;
  for (const json& d : downloads)
    if (d["path"].get<std::string>().find(".sig") == std::string::npos) ++installer_gets;
  EXPECT_EQ(installer_gets, 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(newer_ / "started"));
}

TEST_F(SelfUpdateTest, SignatureCheckUsesTheConfiguredKey) {
  // A key other than the stand-in's: its correct signature no longer counts.
  kvtest::SetSetting(base::settings::kInstallerSigningPublicKey,
                     "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAj6XCLXs7Zy2TA6oMqCK4US20CrhrWc6ZszqIUoEFcws=\n"
                     "-----END PUBLIC KEY-----\n");
  EXPECT_FALSE(installer::RunSelfUpdateCheck(reporter_));
  EXPECT_EQ(steps_, (std::vector<std::pair<int, int>>{{0, 1}, {1, 0}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(newer_ / "started"));
}

TEST_F(SelfUpdateTest, PolicyAnswersThatMeanNoUpdate) {
  struct Case {
    const char* what;
    json behaviour;
  } cases[] = {
      {"need_update 0", {{"need_update", 0}}},
      {"msg in lower case", {{"msg", "success"}}},
      {"no download_url", {{"drop_data_keys", {"download_url"}}}},
      {"service down", {{"status", 500}}},
  };
  for (const auto& c : cases) {
    steps_.clear();
    ASSERT_TRUE(kvtest::SetBehaviour(*services_, "policy", c.behaviour));
    EXPECT_FALSE(installer::RunSelfUpdateCheck(reporter_)) << c.what;
    EXPECT_TRUE(steps_.empty()) << c.what;
  }
  EXPECT_TRUE(kvtest::RequestLog(*services_, "installer").empty());
  // The outage was asked twice: libcurl, then the fallback transport.
  json policy = kvtest::RequestLog(*services_, "policy");
  ASSERT_EQ(policy.size(), 5u);
  EXPECT_EQ(policy[4]["headers"]["User-Agent"], "kelvane_install");
}

TEST_F(SelfUpdateTest, NewerInstallerThatCannotBeDownloadedLeavesThisOneRunning) {
  ASSERT_TRUE(kvtest::SetBehaviour(*services_, "policy", {{"installer", (newer_ / "missing.exe").string()}}));
  EXPECT_FALSE(installer::RunSelfUpdateCheck(reporter_));
  EXPECT_EQ(steps_, (std::vector<std::pair<int, int>>{{0, 1}, {1, 0}}));
  // libcurl and the fallback each asked once.
  EXPECT_EQ(kvtest::RequestLog(*services_, "installer").size(), 2u);
}

TEST_F(SelfUpdateTest, DisabledSelfUpdateAsksNoService) {
  installer::Config().disable_self_update = true;
  EXPECT_FALSE(installer::RunSelfUpdateCheck(reporter_));
  EXPECT_TRUE(steps_.empty());
  EXPECT_TRUE(kvtest::RequestLog(*services_, "policy").empty());
}

}  // namespace
