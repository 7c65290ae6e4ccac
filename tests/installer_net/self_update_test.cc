// Self-update against kelvane-services: the newer installer (a script that records how it
// was started) runs only when its signature file verifies, names its bytes and a version
// newer than this installer's; it gets this run's arguments, and the download folder goes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/hash.h"
#include "base/logger.h"
#include "base/text.h"
#include "installer/services/self_update.h"
#include "installer/services/signature_check.h"
#include "platform/registry.h"
#include "installer_net_fixture.h"

namespace {

using nlohmann::json;
using installer_net_test::ServicesFixture;

// The fixture's services offer, as the newer installer, a shell script that writes the arguments
// it was started with to newer_/started; whether that file appears is how these tests see whether
// the installer ran.
class SelfUpdateTest : public ServicesFixture {
 protected:
  // Called from SetUp before the services start, so the script exists when they are told its path;
  // echo joins the arguments with single spaces and adds a newline, the form the tests compare
  // against.
  std::vector<std::string> ExtraArgs() override {
    testing_support::WriteFile(newer_ / "KelvaneInstaller_new.exe",
                               "#!/bin/sh\necho \"$@\" > '" + (newer_ / "started").string() + "'\n");
    return {"--installer", (newer_ / "KelvaneInstaller_new.exe").string()};
  }
  // Polls for up to 200 × 25 ms = 5 s; an existing but empty file is not enough, because the shell
  // creates the file for the redirection before echo writes into it.
  bool WaitStarted() {
    for (int i = 0; i < 200; ++i) {
      if (std::filesystem::exists(newer_ / "started") && !testing_support::ReadFile(newer_ / "started").empty())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // The private download folders left in the product's temporary folder.
  std::vector<std::filesystem::path> LeftFolders() {
    std::vector<std::filesystem::path> out;
    const auto root = installer::ProductLocations::Current().TempProductDir(installer::kTempRoot);
    // The error_code makes a missing temporary folder yield an empty list instead of throwing;
    // rfind at position 0 is a prefix test for "self-update-".
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root, ec))
      if (e.path().filename().string().rfind("self-update-", 0) == 0) out.push_back(e.path());
    return out;
  }

  kvtest::TempDir newer_;
  // Each reporter call adds a (step, result) pair; here {0,1},{1,1} is a run that went on to start
  // the new installer, and {0,1},{1,0} one refused at step 1.
  std::vector<std::pair<int, int>> steps_;
  installer::SelfUpdateStepReporter reporter_ = [this](int step, int result) { steps_.emplace_back(step, result); };
};

TEST_F(SelfUpdateTest, SignedNewerInstallerIsStartedWithSelfUpdateOff) {
  // Saved in a private folder of its own under the product's temporary folder, while it is
  // checked; gone once the new installer runs (it runs from the checked descriptor).
  std::filesystem::path folder;
  // The hook runs after the saved file has been checked and before it is started, so it can
  // inspect the folder while it still exists.
  process_.self_update().SetCheckedHook([&](const std::filesystem::path& path) {
    folder = path.parent_path();
    EXPECT_EQ(folder.parent_path(), installer::ProductLocations::Current().TempProductDir(installer::kTempRoot));
    struct stat st {};
    // lstat looks at the folder entry itself rather than anything it might link to; the mode must
    // be exactly 0700 and the owner the effective user.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(testing_support::ReadFile(path), testing_support::ReadFile(newer_ / "KelvaneInstaller_new.exe"));
  });
  EXPECT_TRUE(installer::RunSelfUpdateCheck(reporter_));
  // Clearing the hook keeps later checks in this process from calling a lambda that refers to this
  // test's locals.
  process_.self_update().SetCheckedHook({});
  EXPECT_EQ(steps_, (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}}));
  ASSERT_TRUE(WaitStarted());
  // This run was given no arguments, so the new installer receives only the switch that turns
  // self-update off.
  EXPECT_EQ(testing_support::ReadFile(newer_ / "started"), "--disable-self-update 1\n");

  // The path names a kelvane_installer_*.exe file inside the folder the hook saw, and both are
  // gone by now.
  std::filesystem::path path = installer::SelfUpdateInstallerPath();
  EXPECT_EQ(path.filename().string().rfind("kelvane_installer_", 0), 0u) << path;
  EXPECT_EQ(path.extension(), ".exe");
  EXPECT_EQ(path.parent_path(), folder);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(LeftFolders().empty());

  // One policy request, carrying env_info, this installer's configured version and its report
  // source.
  json policy = kvtest::RequestLog(*services_, "policy");
  ASSERT_EQ(policy.size(), 1u);
  const json& body = policy[0]["body"];
  EXPECT_TRUE(body.contains("env_info"));
  EXPECT_EQ(body["version"], installer::Config().version);
  EXPECT_EQ(body["report_data"], installer::Config().report_source);
}

// The new installer gets this run's arguments, with self-update switched off whatever they
// said about it.
TEST_F(SelfUpdateTest, TheNewInstallerGetsThisRunsArguments) {
  // argv[0] is the program and is not passed on; the "--disable-self-update 0" pair is dropped,
  // and the JSON value with a space stays a single argument.
  const char* argv[] = {"/opt/x/KelvaneInstaller.exe", "--install-ui", "1",   "--disable-self-update", "0",
                        "--from-source",               "{\"a\": 1}", "--full-install=1"};
  installer::Config().ParseArguments(static_cast<int>(std::size(argv)), argv);
  EXPECT_TRUE(installer::RunSelfUpdateCheck(reporter_));
  ASSERT_TRUE(WaitStarted());
  EXPECT_EQ(testing_support::ReadFile(newer_ / "started"),
            "--install-ui 1 --from-source {\"a\": 1} --full-install=1 --disable-self-update 1\n");
}

// The first element is taken as the program name and dropped (an empty list is accepted too), both
// "--disable-self-update value" and "--disable-self-update=value" are removed, and every result
// ends with "--disable-self-update", "1".
TEST(SelfUpdateArguments, DropTheSelfUpdateOptionAndEndWithItOff) {
  using V = std::vector<std::string>;
  struct Case {
    V run;
    V passed;
  } cases[] = {
      {{"prog"}, {"--disable-self-update", "1"}},
      {{}, {"--disable-self-update", "1"}},
      {{"prog", "--mode", "2"}, {"--mode", "2", "--disable-self-update", "1"}},
      {{"prog", "--disable-self-update", "0", "--mode", "2"}, {"--mode", "2", "--disable-self-update", "1"}},
      {{"prog", "--disable-self-update=0", "x"}, {"x", "--disable-self-update", "1"}},
      // Without a value the next option stays.
      {{"prog", "--disable-self-update", "--mode", "2"}, {"--mode", "2", "--disable-self-update", "1"}},
      {{"prog", "--disable-self-update"}, {"--disable-self-update", "1"}},
      {{"prog", "a b", "\"q\""}, {"a b", "\"q\"", "--disable-self-update", "1"}},
  };
  for (const auto& c : cases) {
    std::string run;
    // The brackets show argument boundaries in a failure message, so "a b" is visibly one
    // argument.
    for (const auto& a : c.run) run += "[" + a + "]";
    EXPECT_EQ(installer::SelfUpdateArguments(c.run), c.passed) << run;
  }
}

// The signature names the version: an installer that is not newer than this one is refused,
// however well it is signed, and nothing of it stays behind.
TEST_F(SelfUpdateTest, AnInstallerThatIsNotNewerIsRefused) {
  ASSERT_EQ(installer::Config().version, "1.0.0.0");
  for (const char* version : {"1.0.0.0", "1.0", "0.9.9.9", "0.99"}) {
    SCOPED_TRACE(version);
    steps_.clear();
    // The services offer the same signed installer under each version, so only the version
    // decides.
    ASSERT_TRUE(kvtest::SetBehaviour(*services_, "policy", {{"installer_version", version}}));
    process_.logger().OpenIn(sandbox_.root() / "log", "self_update");
    EXPECT_FALSE(installer::RunSelfUpdateCheck(reporter_));
    process_.logger().Close();
    // The policy step succeeded and step 1 failed, and the refusal leaves no folder behind.
    EXPECT_EQ(steps_, (std::vector<std::pair<int, int>>{{0, 1}, {1, 0}}));
    EXPECT_TRUE(LeftFolders().empty());
  }
  const std::string log = testing_support::ReadFile(sandbox_.root() / "log/self_update.log");
  EXPECT_NE(log.find("the offered installer's version 0.99 is not newer than this installer's 1.0.0.0"),
            std::string::npos)
      << log;
  // The pause gives a wrongly started script time to write its file before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(newer_ / "started"));
  // A newer one runs.
  steps_.clear();
  ASSERT_TRUE(kvtest::SetBehaviour(*services_, "policy", {{"installer_version", "1.0.0.1"}}));
  EXPECT_TRUE(installer::RunSelfUpdateCheck(reporter_));
  EXPECT_TRUE(WaitStarted());
}

// Every way the update can fail leaves no download folder behind.
TEST_F(SelfUpdateTest, NoOutcomeLeavesTheDownloadFolder) {
  // Each case fails at a different point: the signature file is wrong or missing, the installer
  // address leads to no file, or the answer states a size of 10 bytes, smaller than the script, so
  // the download is cut off.
  struct Case {
    const char* what;
    json behaviour;
  } cases[] = {
      {"bad signature", {{"signature", "bad"}}},
      {"no signature", {{"signature", "none"}}},
      {"no installer", {{"installer", (newer_ / "missing.exe").string()}}},
      // The answer's size bounds the download.
      {"larger than said", {{"size", 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(kvtest::SetBehaviour(*services_, "policy", c.behaviour));
    EXPECT_FALSE(installer::RunSelfUpdateCheck(reporter_));
    // Whatever failed, the private folder made for the download is removed.
    EXPECT_TRUE(LeftFolders().empty());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(newer_ / "started"));
}

// Without a size in the answer the setting bounds the download.
TEST_F(SelfUpdateTest, WithoutASizeTheSettingBoundsTheDownload) {
  // With size dropped from the answer, kSelfUpdateMaxBytes of 10 bytes is the only limit, and the
  // script is longer than that.
  ASSERT_TRUE(kvtest::SetBehaviour(*services_, "policy", {{"drop_data_keys", {"size"}}}));
  kvtest::SetSetting(base::settings::kSelfUpdateMaxBytes, 10);
  EXPECT_FALSE(installer::RunSelfUpdateCheck(reporter_));
  EXPECT_EQ(steps_, (std::vector<std::pair<int, int>>{{0, 1}, {1, 0}}));
  // Refused by libcurl, then by the fallback; the signature was never asked for.
  EXPECT_EQ(kvtest::RequestLog(*services_, "installer").size(), 2u);
  EXPECT_TRUE(LeftFolders().empty());

  // 1 << 20 = 1,048,576 bytes is room enough for the script, so the same answer now leads to a
  // started installer.
  kvtest::SetSetting(base::settings::kSelfUpdateMaxBytes, 1 << 20);
  steps_.clear();
  EXPECT_TRUE(installer::RunSelfUpdateCheck(reporter_));
  EXPECT_TRUE(WaitStarted());
}

TEST_F(SelfUpdateTest, UnsignedOrWronglySignedInstallerIsNotStarted) {
  // "none" sends no signature file, "bad" a malformed one, "other_key" one made with a key other
  // than the configured one; each must fail at step 1.
  for (const char* mode : {"none", "bad", "other_key"}) {
    steps_.clear();
    ASSERT_TRUE(kvtest::SetBehaviour(*services_, "policy", {{"signature", mode}}));
    EXPECT_FALSE(installer::RunSelfUpdateCheck(reporter_)) << mode;
    EXPECT_EQ(steps_, (std::vector<std::pair<int, int>>{{0, 1}, {1, 0}})) << mode;
  }
  // Every attempt fetched the installer itself; none of them ran it.
  json downloads = kvtest::RequestLog(*services_, "installer");
  // Paths containing ".sig" are signature fetches; the rest count installer downloads, one per
  // mode, so each download was made once and then not run.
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
  // The configured key is now one the services' signatures were not made with, so verification
  // fails at step 1 though the signature file is well formed.
  EXPECT_FALSE(installer::RunSelfUpdateCheck(reporter_));
  EXPECT_EQ(steps_, (std::vector<std::pair<int, int>>{{0, 1}, {1, 0}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(newer_ / "started"));
}

// The file is checked on an open descriptor and that descriptor runs: replacing the path
// after the check changes nothing.
TEST_F(SelfUpdateTest, TheVerifiedFileIsTheOneThatRuns) {
  bool swapped = false;
  // The hook renames another script over the checked path; rename replaces the directory entry,
  // while a descriptor already open on the checked file still refers to the old content.
  process_.self_update().SetCheckedHook([&](const std::filesystem::path& path) {
    std::filesystem::path other = path;
    other += ".other";
    testing_support::WriteFile(other, "#!/bin/sh\necho swapped > '" + (newer_ / "started").string() + "'\n");
    // The replacement is made executable so that, were the path run instead of the descriptor, it
    // would run and write "swapped".
    std::filesystem::permissions(other, std::filesystem::perms::owner_all);
    std::filesystem::rename(other, path);
    swapped = true;
  });
  EXPECT_TRUE(installer::RunSelfUpdateCheck(reporter_));
  process_.self_update().SetCheckedHook({});
  EXPECT_TRUE(swapped);
  ASSERT_TRUE(WaitStarted());
  // The recorded arguments, not "swapped", show the checked script is the one that ran.
  EXPECT_EQ(testing_support::ReadFile(newer_ / "started"), "--disable-self-update 1\n");
}

// Tokenised and CDN addresses: ".sig" goes at the end of the path, before the query.
TEST(SignatureUrl, SigGoesAfterThePathBeforeTheQuery) {
  // ".sig" is inserted before the first "?" or "#": the dot in the query value x.y does not end
  // the path, and a fragment with no query is handled the same way.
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
  // url_query makes the offered address carry "?token=abc"; two installer requests follow, the
  // download and then its signature, whose logged path ends in ".sig".
  ASSERT_TRUE(kvtest::SetBehaviour(*services_, "policy", {{"url_query", "?token=abc"}}));
  EXPECT_TRUE(installer::RunSelfUpdateCheck(reporter_));
  ASSERT_TRUE(WaitStarted());
  json downloads = kvtest::RequestLog(*services_, "installer");
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[1]["path"].get<std::string>().substr(downloads[1]["path"].get<std::string>().size() - 4), ".sig");
}

TEST_F(SelfUpdateTest, WithoutAConfiguredKeyNoNewerInstallerRuns) {
  // Removing the key value from the machine settings stops the check before any download: the
  // installer request log stays empty and the log names the missing setting.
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

// Each case means no update rather than a failed one: the reporter is never called and no
// installer is fetched. A need_update of 0, a msg that differs only in case, a missing
// download_url and an HTTP 500 are covered.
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
  // Five policy requests: one per case plus a second for the outage, which the fallback transport
  // sent last.
  ASSERT_EQ(policy.size(), 5u);
  EXPECT_EQ(policy[4]["headers"]["User-Agent"], "kelvane_install");
}

TEST_F(SelfUpdateTest, NewerInstallerThatCannotBeDownloadedLeavesThisOneRunning) {
  // The offered installer path names a file that does not exist, so both transports fail the
  // download and step 1 reports 0.
  ASSERT_TRUE(kvtest::SetBehaviour(*services_, "policy", {{"installer", (newer_ / "missing.exe").string()}}));
  EXPECT_FALSE(installer::RunSelfUpdateCheck(reporter_));
  EXPECT_EQ(steps_, (std::vector<std::pair<int, int>>{{0, 1}, {1, 0}}));
  // libcurl and the fallback each asked once.
  EXPECT_EQ(kvtest::RequestLog(*services_, "installer").size(), 2u);
}

TEST_F(SelfUpdateTest, DisabledSelfUpdateAsksNoService) {
  // With self-update disabled in the config, the check returns false before asking the policy
  // service, so no step is reported.
  installer::Config().disable_self_update = true;
  EXPECT_FALSE(installer::RunSelfUpdateCheck(reporter_));
  EXPECT_TRUE(steps_.empty());
  EXPECT_TRUE(kvtest::RequestLog(*services_, "policy").empty());
}

// Signature files: the version and the digest are signed together; editing either, or a file
// in another form, fails.
TEST(SignedInstallerFile, BindsTheVersionToTheBytes) {
  // A fresh Ed25519 key per run; EVP_DigestSign is used one-shot because Ed25519 signs the whole
  // message with no separate digest step.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                          &EVP_PKEY_free);
  ASSERT_TRUE(key);
  auto sign = [&](const std::string& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
    // An Ed25519 signature is 64 bytes; len is updated to the written length before the resize.
    size_t len = 64;
    std::string sig(len, '\0');
    EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    sig.resize(len);
    return base::Base64Encode(sig);
  };
  // The public key is written to a memory BIO in PEM form, the form ReadSignedInstaller takes as
  // its key argument.
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PUBKEY(bio, key.get()), 1);
  char* data = nullptr;
  const std::string pem(data, static_cast<size_t>(BIO_get_mem_data(bio, &data)));
  BIO_free(bio);

  const std::string digest = base::HashHex(base::HashKind::kSha256, "installer bytes");
  // The signature covers SignedInstallerMessage(version, digest), so neither the version line nor
  // the digest line can be changed without breaking it.
  const std::string signature = sign(installer::SignedInstallerMessage("5.3.0.1", digest));
  // A good file has three lines in this order: version, sha256 in lower-case hex, and the Base64
  // signature, each ended by a newline.
  const std::string good = "version 5.3.0.1\nsha256 " + digest + "\nsignature " + signature + "\n";
  auto read = installer::ReadSignedInstaller(good, pem);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->version, "5.3.0.1");
  EXPECT_EQ(read->sha256, digest);

  const std::string other_digest = base::HashHex(base::HashKind::kSha256, "other bytes");
  struct Case {
    const char* what;
    std::string file;
  } cases[] = {
      {"version raised", "version 9.3.0.1\nsha256 " + digest + "\nsignature " + signature + "\n"},
      {"other digest", "version 5.3.0.1\nsha256 " + other_digest + "\nsignature " + signature + "\n"},
      {"bare signature of the bytes", sign("installer bytes") + "\n"},
      {"no version line", "sha256 " + digest + "\nsignature " + signature + "\n"},
      {"trailing text", good + "version 9.9\n"},
      {"version not a number",
       "version 5.x\nsha256 " + digest + "\nsignature " + sign(installer::SignedInstallerMessage("5.x", digest)) +
           "\n"},
      {"upper-case digest",
       "version 5.3.0.1\nsha256 " + base::ToUpperAscii(digest) + "\nsignature " + signature + "\n"},
  };
  // A changed version or digest breaks the signature; a signature over the raw bytes, a missing
  // line or trailing text is not the expected form; a non-numeric version is refused though
  // correctly signed; an upper-case digest is refused though it names the same hash.
  for (const auto& c : cases) EXPECT_FALSE(installer::ReadSignedInstaller(c.file, pem).has_value()) << c.what;
  // The right file under another key.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> other(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                            &EVP_PKEY_free);
  BIO* other_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(other_bio, other.get());
  // The same data pointer is refilled from the second BIO, giving the other key's PEM.
  const std::string other_pem(data, static_cast<size_t>(BIO_get_mem_data(other_bio, &data)));
  BIO_free(other_bio);
  // The untouched good file fails under a different public key.
  EXPECT_FALSE(installer::ReadSignedInstaller(good, other_pem).has_value());
}

TEST(CompareVersions, NumberByNumber) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  } cases[] = {
      {"5.10.0.0", "5.9.0.0", 1}, {"5.2", "5.2.0.0", 0}, {"1.0.0.1", "1.0.0.0", 1}, {"0.99", "1.0", -1},
      {"10", "9.9.9.9", 1},       {"5..1", "5.0.1", std::nullopt}, {"", "1", std::nullopt}, {"1.a", "1", std::nullopt},
      {"1.0", "-1", std::nullopt}, {"1.0 ", "1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<int> got = installer::CompareVersions(c.a, c.b);
    // Only the sign is checked, so any negative or positive result is folded to -1 or 1 before
    // comparing.
    if (got) *got = *got < 0 ? -1 : (*got > 0 ? 1 : 0);
    EXPECT_EQ(got, c.order) << c.a << " vs " << c.b;
  }
}

}  // namespace
