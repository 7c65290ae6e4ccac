// Self-update against kelvane-services: the newer installer (a script that records how it
// was started) runs only when its detached signature verifies.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/logger.h"
#include "installer/self_update.h"
#include "platform/registry.h"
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
  // Saved in a private folder of its own under the product's temporary folder.
  const std::filesystem::path folder = path.parent_path();
  EXPECT_EQ(folder.parent_path(), installer::ProductLocations::Current().TempProductDir(installer::kTempRoot));
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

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

// The file is checked on an open descriptor and that descriptor runs: replacing the path
// after the check changes nothing.
TEST_F(SelfUpdateTest, TheVerifiedFileIsTheOneThatRuns) {
  bool swapped = false;
  installer::SetSelfUpdateCheckedHookForTest([&](const std::filesystem::path& path) {
    std::filesystem::path other = path;
    other += ".other";
    testing_support::WriteFile(other, "#!/bin/sh\necho swapped > '" + (newer_ / "started").string() + "'\n");
    std::filesystem::permissions(other, std::filesystem::perms::owner_all);
    std::filesystem::rename(other, path);
    swapped = true;
  });
  EXPECT_TRUE(installer::RunSelfUpdateCheck(reporter_));
  installer::SetSelfUpdateCheckedHookForTest({});
  EXPECT_TRUE(swapped);
  ASSERT_TRUE(WaitStarted());
  EXPECT_EQ(testing_support::ReadFile(newer_ / "started"), "--disable-self-update 1\n");
}

// Tokenised and CDN addresses: ".sig" goes at the end of the path, before the query.
TEST(SignatureUrl, SigGoesAfterThePathBeforeTheQuery) {
  struct Case {
    const char* url;
    const char* sig;
  } cases[] = {
      {"https://h/dl/new.exe", "https://h/dl/new.exe.sig"},
      {"https://h/dl/new.exe?token=abc", "https://h/dl/new.exe.sig?token=abc"},
      {"https://h/dl/new.exe?a=1&b=x.y#part", "https://h/dl/new.exe.sig?a=1&b=x.y#part"},
      {"https://h/dl/new.exe#part", "https://h/dl/new.exe.sig#part"},
  };
  for (const auto& c : cases) EXPECT_EQ(installer::SignatureUrl(c.url), c.sig) << c.url;
}

TEST_F(SelfUpdateTest, SignedInstallerOnAnAddressWithAQueryIsStarted) {
  ASSERT_TRUE(kvtest::SetBehaviour(*services_, "policy", {{"url_query", "?token=abc"}}));
  EXPECT_TRUE(installer::RunSelfUpdateCheck(reporter_));
  ASSERT_TRUE(WaitStarted());
  json downloads = kvtest::RequestLog(*services_, "installer");
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[1]["path"].get<std::string>().substr(downloads[1]["path"].get<std::string>().size() - 4), ".sig");
}

TEST_F(SelfUpdateTest, WithoutAConfiguredKeyNoNewerInstallerRuns) {
  platform::reg::DeleteValue(platform::Hive::kLocalMachine, base::settings::kKey,
                             base::settings::kInstallerSigningPublicKey.name);
  process_.logger().OpenIn(sandbox_.root() / "log", "self_update");
  EXPECT_FALSE(installer::RunSelfUpdateCheck(reporter_));
  process_.logger().Close();
  EXPECT_EQ(steps_, (std::vector<std::pair<int, int>>{{0, 1}, {1, 0}}));
  EXPECT_TRUE(kvtest::RequestLog(*services_, "installer").empty());
  const std::string log = testing_support::ReadFile(sandbox_.root() / "log/self_update.log");
  EXPECT_NE(log.find("no InstallerSigningPublicKey is configured"), std::string::npos) << log;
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
