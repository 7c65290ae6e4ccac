// The real installer, silent, against the real services stand-in and the stand-in store and
// SDK host, each run in a sandbox root of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/hash.h"
#include "base/reg_helpers.h"
#include "base/settings.h"
#include "common/scoped_sandbox.h"
#include "platform/desktop_entry.h"
#include "platform/process.h"
#include "platform/shell_folders.h"
#include "support/services_process.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ReadFile;
using namespace std::chrono_literals;

const std::string kProductKey = "SOFTWARE\\Marovin\\Kelvane";

std::vector<json> JsonLines(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(json::parse(l, nullptr, false));
  return out;
}

class SilentInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    release_ = fs::temp_directory_path() / ("kelvane-e2e-release-" + std::to_string(getpid()));
    fs::remove_all(release_);
    platform::StartOptions o;
    o.wait = true;
    o.quiet = true;
    auto r = platform::StartProcess(kvtest::BinDir() / "kelvane-demo-release",
                                    {release_.string(), "--bin", kvtest::BinDir().string(), "--runtime-mb", "1", "--image-mb", "2"}, o);
    ASSERT_EQ(r.exit_code, 0);
  }
  static void TearDownTestSuite() { fs::remove_all(release_); }

  // Serves `release` (the suite's release when empty) with extra serve options.
  void Serve(fs::path release = {}, std::vector<std::string> extra = {}) {
    if (release.empty()) release = release_;
    std::vector<std::string> args{"--release", release.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    services_ = std::make_unique<kvtest::ServicesProcess>(kvtest::ServicesOptions{.files_dir = release, .extra_args = args});
    std::string error;
    ASSERT_TRUE(services_->Start(&error)) << error;
    Setting("ServiceBaseUrl", services_->https_base());
    Setting("ServiceTestBaseUrl", services_->https_base() + "/test");
    Setting("CaFile", services_->ca_file().string());
    for (const auto& [name, value] : services_->key_settings()) Setting(name, value);
  }
  void Setting(const std::string& name, const std::string& value) {
    base::reg::WriteString(base::reg::kHKLM, base::settings::kKey, name, value);
  }
  void Setting(const std::string& name, int64_t value) { base::reg::WriteNumber(base::reg::kHKLM, base::settings::kKey, name, value); }

  void SetUp() override {
    Setting("AnalyticsPort", 9);  // nothing listens: events stay in the local store
    Setting("StoreStandInRunMs", 3000);
    Setting("UpdateRetryPauseMs", 0);
  }
  void TearDown() override {
    for (pid_t p : platform::FindProcessesByExeName("KelvaneStore.exe")) {
      std::error_code ec;
      fs::path exe = fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
      if (!ec && exe.string().rfind(sb_.root().string(), 0) == 0) kill(p, SIGTERM);
    }
  }

  int Install(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--mode", "2", "--engine-type", "1", "--disable-self-update", "1", "--app-id", "com.example.demo"});
    platform::StartOptions o;
    o.wait = true;
    o.quiet = true;
    o.timeout = 120s;
    auto r = platform::StartProcess(kvtest::BinDir() / "KelvaneInstaller.exe", args, o);
    EXPECT_TRUE(r.started);
    return r.exit_code.value_or(-1);
  }
  std::string Log() { return ReadFile(sb_.root() / "tmp/Marovin/Kelvane/kelvane_install.log"); }
  fs::path StoreUrls() { return sb_.root() / "tmp/Marovin/Kelvane/store_urls.jsonl"; }
  static std::vector<json> WaitForLines(const fs::path& file, size_t n) {
    for (int i = 0; i < 100; ++i) {
      auto lines = JsonLines(file);
      if (lines.size() >= n) return lines;
      std::this_thread::sleep_for(50ms);
    }
    return JsonLines(file);
  }

  static inline fs::path release_;
  testing_support::ScopedSandbox sb_;
  std::unique_ptr<kvtest::ServicesProcess> services_;
};

TEST_F(SilentInstall, InstallsRegistersAndHandsOverToTheStore) {
  Serve();
  ASSERT_EQ(Install(), 0) << Log();
  using base::reg::kHKLM;
  EXPECT_EQ(base::reg::ReadString(kHKLM, kProductKey, "Version"), "5.1.0.100");
  EXPECT_EQ(base::reg::ReadString(kHKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kelvane", "DisplayName"),
            "MarovinZebmart");
  EXPECT_EQ(base::reg::ReadNumber(kHKLM, kProductKey + "\\Settings\\KelvaneStore", "AppStoreAutoStartSwitch", -1), 1);
  fs::path app = sb_.root() / "opt/Marovin/Kelvane/Application";
  EXPECT_TRUE(fs::exists(app / "5.1.0.100/KelvaneStore.exe"));
  EXPECT_TRUE(fs::exists(sb_.root() / "opt/KelvaneBox/runtime.bin"));
  EXPECT_TRUE(fs::exists(sb_.root() / "opt/Marovin/Kelvane/Image/system.img"));
  EXPECT_EQ(base::reg::ReadString(base::reg::kHKCR, "Kelvane\\shell\\open\\command", ""),
            "\"" + (app / "KelvaneLauncher.exe").string() + "\" \"%1\"");
  EXPECT_TRUE(fs::exists(platform::SchemeHandlerFile("kelvane")));
  // Shortcuts: the desktop one once (marker set), the Start-menu one every time.
  std::string desktop = ReadFile(platform::DesktopDir() / "MarovinZebmart-畅玩手机软件游戏.desktop");
  EXPECT_NE(desktop.find("KelvaneLauncher.exe --from 2 --launch-proc-name KelvaneStore.exe"), std::string::npos) << desktop;
  EXPECT_TRUE(fs::exists(platform::StartMenuProgramsDir() / "MarovinZebmart-畅玩手机软件游戏.desktop"));
  EXPECT_EQ(base::reg::ReadNumber(base::reg::kHKCU, kProductKey + "\\Mark", "pczeb.sdk.desktop_link.mark", 0), 1);
  // The store was not running: it was started with the window-activation URL.
  auto urls = WaitForLines(StoreUrls(), 1);
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0]["via"], "command_line");
  EXPECT_EQ(urls[0]["url"].get<std::string>().rfind("kelvane://client/windowActive?zeb_downloader_channel_id=2000&", 0), 0u);
  // A second run finds the product installed: nothing is downloaded again, the store is pulled up.
  fs::remove(platform::DesktopDir() / "MarovinZebmart-畅玩手机软件游戏.desktop");
  ASSERT_EQ(Install(), 0);
  EXPECT_FALSE(fs::exists(platform::DesktopDir() / "MarovinZebmart-畅玩手机软件游戏.desktop"));
  EXPECT_GE(WaitForLines(StoreUrls(), 2).size(), 2u);
}

TEST_F(SilentInstall, DownloadOnlyThenInstallReusesTheVerifiedArchives) {
  Serve();
  ASSERT_EQ(Install({"--install-action", "1"}), 0) << Log();
  EXPECT_TRUE(fs::exists(sb_.root() / "var/opt/KelvaneData/Component/Image.7z"));
  EXPECT_FALSE(fs::exists(sb_.root() / "opt/Marovin/Kelvane/Image/system.img"));
  ASSERT_EQ(Install(), 0) << Log();
  EXPECT_NE(Log().find("already download md5"), std::string::npos);
  EXPECT_TRUE(fs::exists(sb_.root() / "opt/Marovin/Kelvane/Image/system.img"));
}

TEST_F(SilentInstall, FailuresEndWithTheirResultCodes) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& release)> damage;  // applied to a copy of the release
    int code;
    const char* log;
  } cases[] = {
      {"wrong md5",
       [](const fs::path& r) {
         json j = json::parse(std::ifstream(r / "release.json"));
         j["components"][2]["md5"] = std::string(32, '0');
         std::ofstream(r / "release.json") << j.dump();
       },
       7, "compare md5 fail"},
      {"damaged archive",
       [](const fs::path& r) {
         std::string bytes = ReadFile(r / "KelvaneBox.7z");
         for (size_t i = bytes.size() - 48; i < bytes.size() - 8; ++i) bytes[i] ^= 0x33;  // the archive's header
         testing_support::WriteFile(r / "KelvaneBox.7z", bytes);
         json j = json::parse(std::ifstream(r / "release.json"));
         j["components"][1]["md5"] = base::Md5Hex(bytes);
         j["components"][1]["size"] = bytes.size();
         std::ofstream(r / "release.json") << j.dump();
       },
       5, "extract file fail"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path copy = sb_.root() / c.what;
    fs::copy(release_, copy, fs::copy_options::recursive);
    c.damage(copy);
    Serve(copy);
    EXPECT_EQ(Install(), c.code);
    EXPECT_NE(Log().find(c.log), std::string::npos);
    EXPECT_FALSE(platform::reg::KeyExists(base::reg::kHKLM, kProductKey));
    services_.reset();
  }
}

TEST_F(SilentInstall, ServiceDownEndsWithResultOne) {
  Setting("ServiceBaseUrl", "https://127.0.0.1:9");
  Setting("ServiceTestBaseUrl", "https://127.0.0.1:9/test");
  EXPECT_EQ(Install(), 1);
  EXPECT_NE(Log().find("request compinfo fail"), std::string::npos);
}

TEST_F(SilentInstall, SetupFailureEndsWithResultThree) {
  fs::path failing = sb_.root() / "failing-release";
  platform::StartOptions o;
  o.wait = true;
  o.quiet = true;
  ASSERT_EQ(platform::StartProcess(kvtest::BinDir() / "kelvane-demo-release",
                                   {failing.string(), "--bin", kvtest::BinDir().string(), "--store-only", "--setup-exit",
                                    "KelvaneStore=1603"},
                                   o)
                .exit_code,
            0);
  Serve(failing);
  EXPECT_EQ(Install(), 3);
  // Exit statuses are 8 bits on Linux: the setup's 1603 arrives as 1603 & 0xff.
  EXPECT_NE(Log().find("execute setup fail, code: 67"), std::string::npos);
}

TEST_F(SilentInstall, TheSdkHostSeesEveryStateAndARunningStoreGetsTheUrlOverIpc) {
  Serve();
  fs::path reports = sb_.root() / "sdk_reports.jsonl";
  auto host = platform::StartProcess(kvtest::BinDir() / "PczebSdkHost.exe", {"--out", reports.string(), "--listen", "both"}, {});
  fs::path ready = sb_.root() / "store_ready";
  auto store = platform::StartProcess(kvtest::BinDir() / "KelvaneStore.exe", {"--run-ms", "60000", "--ready-file", ready.string()}, {});
  for (int i = 0; i < 100 && !fs::exists(ready); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(ready));
  std::this_thread::sleep_for(200ms);  // let the SDK host come up too
  ASSERT_EQ(Install(), 0) << Log();
  auto urls = WaitForLines(StoreUrls(), 1);
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0]["via"], "ipc");
  std::this_thread::sleep_for(300ms);
  kill(host.pid, SIGTERM);
  kill(store.pid, SIGTERM);
  waitpid(host.pid, nullptr, 0);
  waitpid(store.pid, nullptr, 0);
  std::vector<std::string> statuses;
  for (auto& r : JsonLines(reports)) {
    std::string s = r.contains("data") ? r["data"].value("status", "") : r.value("status", "");
    if (statuses.empty() || statuses.back() != s) statuses.push_back(s);
  }
  for (const char* s : {"INIT", "active", "complete", "BeginInstall", "Installing", "Installed"})
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), s), statuses.end()) << s << " missing; got " << statuses.size();
}

TEST_F(SilentInstall, StopFromTheStoreEndsTheRunAsRemoved) {
  // Slow archives: the update answer points at throttled URLs of the file server.
  Serve();
  json answer = {{"code", 0}, {"msg", "success"}};
  json data = json::parse(std::ifstream(release_ / "release.json"));
  for (auto& c : data["components"])
    c["url"] = services_->http_base() + "/files/" + c["file"].get<std::string>() + "?kv_throttle=200000";
  answer["data"] = data;
  fs::path answer_file = sb_.root() / "answer.json";
  std::ofstream(answer_file) << answer.dump();
  services_.reset();
  Serve({}, {"--update-answer", answer_file.string()});
  pid_t installer = -1;
  {
    std::vector<std::string> args{"--mode", "2", "--engine-type", "1", "--disable-self-update", "1", "--app-id", "com.example.demo"};
    platform::StartOptions o;
    o.quiet = true;
    installer = platform::StartProcess(kvtest::BinDir() / "KelvaneInstaller.exe", args, o).pid;
  }
  std::this_thread::sleep_for(1500ms);
  platform::StartOptions wait;
  wait.wait = true;
  wait.quiet = true;
  auto ctl = platform::StartProcess(kvtest::BinDir() / "KelvaneStore.exe",
                                    {"--control", "2", "--app-id", "com.example.demo", "--send-retry-ms", "20000", "--run-ms", "500",
                                     "--urls-file", (sb_.root() / "ctl_urls.jsonl").string()},
                                    wait);
  EXPECT_EQ(ctl.exit_code, 0);
  int status = 0;
  waitpid(installer, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 102) << Log();
  EXPECT_NE(Log().find("[user-ctrl] stop"), std::string::npos);
  EXPECT_FALSE(platform::reg::KeyExists(base::reg::kHKLM, kProductKey));
}

}  // namespace
