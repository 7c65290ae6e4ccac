// The real installer, silent, against the real services stand-in and the stand-in store and
// SDK host, each run in a sandbox root of its own.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "analytics_sink.h"

#include "base/hash.h"
#include "base/reg_helpers.h"
#include "base/settings.h"
#include "common/scoped_sandbox.h"
#include "installer/engine/install_result.h"
#include "platform/desktop_entry.h"
#include "platform/process.h"
#include "platform/shell_folders.h"
#include "e2e/installer_run.h"
#include "support/services_process.h"

namespace {
namespace fs = std::filesystem;
using installer::InstallResult;
using nlohmann::json;
using kvtest::JsonLines;
using testing_support::ReadFile;
using namespace std::chrono_literals;

const std::string kProductKey = "SOFTWARE\\Marovin\\Kelvane";

class SilentInstall : public kvtest::InstallerRunTest {
 protected:
  // Nothing answers for the update service.
  void ServiceDown() {
    Setting("ServiceBaseUrl", "https://127.0.0.1:9");
    Setting("ServiceTestBaseUrl", "https://127.0.0.1:9/test");
  }
  InstallResult Install(std::vector<std::string> args = {}) {
    platform::StartOptions o;
    o.wait = true;
    o.quiet = true;
    o.timeout = 120s;
    auto r = platform::StartProcess(kvtest::BinDir() / "KelvaneInstaller.exe", InstallerArgs(std::move(args)), o);
    EXPECT_TRUE(r.started);
    return InstallResult{r.exit_code.value_or(-1)};
  }
  static std::vector<std::string> InstallerArgs(std::vector<std::string> args) {
    std::vector<std::string> all{"--mode", "2", "--engine-type", "1", "--disable-self-update", "1"};
    if (std::find(args.begin(), args.end(), "--app-id") == args.end()) args.insert(args.end(), {"--app-id", "com.example.demo"});
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  // Starts the installer without waiting; the caller reaps it.
  pid_t StartInstaller(std::vector<std::string> args = {}) {
    platform::StartOptions o;
    o.quiet = true;
    return platform::StartProcess(kvtest::BinDir() / "KelvaneInstaller.exe", InstallerArgs(std::move(args)), o).pid;
  }
  // The stand-in store sends a stop control for the run's app (retrying until the installer
  // listens) and stays `run_ms` longer; returns its exit code.
  int StopFromTheStore(const char* run_ms) {
    platform::StartOptions wait;
    wait.wait = true;
    wait.quiet = true;
    auto ctl = platform::StartProcess(kvtest::BinDir() / "KelvaneStore.exe",
                                      {"--control", "2", "--app-id", "com.example.demo", "--send-retry-ms", "20000", "--run-ms", run_ms,
                                       "--urls-file", (sb_.root() / "ctl_urls.jsonl").string()},
                                      wait);
    return ctl.exit_code.value_or(-1);
  }
  // The installer's analytics event store (found wherever the data folder is), or empty.
  fs::path EventStore() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(sb_.root(), fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind("bc_", 0) == 0 && name.size() > 6 && name.substr(name.size() - 6) == "_0e.db") return it->path();
    }
    return {};
  }
  // Rows of the event store whose event code is `code` (any code when empty) and whose
  // record contains `text`.
  int StoredRows(const std::string& code, const std::string& text = "") {
    fs::path db = EventStore();
    if (db.empty()) return 0;
    SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(d, "SELECT COUNT(*) FROM pylora_events WHERE (?1 = '' OR event_code = ?1) AND instr(CAST(event_content AS TEXT), ?2) > 0");
    q.bind(1, code);
    q.bind(2, text);
    return q.executeStep() ? q.getColumn(0).getInt() : 0;
  }
};

TEST_F(SilentInstall, InstallsRegistersAndHandsOverToTheStore) {
  Serve();
  ASSERT_EQ(Install(), InstallResult::kSuccess) << Log();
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
  ASSERT_EQ(Install(), InstallResult::kSuccess);
  EXPECT_FALSE(fs::exists(platform::DesktopDir() / "MarovinZebmart-畅玩手机软件游戏.desktop"));
  EXPECT_GE(WaitForLines(StoreUrls(), 2).size(), 2u);
}

TEST_F(SilentInstall, DownloadOnlyThenInstallReusesTheVerifiedArchives) {
  Serve();
  ASSERT_EQ(Install({"--install-action", "1"}), InstallResult::kSuccess) << Log();
  EXPECT_TRUE(fs::exists(sb_.root() / "var/opt/KelvaneData/Component/Image.7z"));
  EXPECT_FALSE(fs::exists(sb_.root() / "opt/Marovin/Kelvane/Image/system.img"));
  ASSERT_EQ(Install(), InstallResult::kSuccess) << Log();
  EXPECT_NE(Log().find("already download md5"), std::string::npos);
  EXPECT_TRUE(fs::exists(sb_.root() / "opt/Marovin/Kelvane/Image/system.img"));
}

TEST_F(SilentInstall, FailuresEndWithTheirResultCodes) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& release)> damage;  // applied to a copy of the release
    InstallResult code;
    const char* log;
  } cases[] = {
      {"wrong md5",
       [](const fs::path& r) {
         json j = json::parse(std::ifstream(r / "release.json"));
         j["components"][2]["md5"] = std::string(32, '0');
         std::ofstream(r / "release.json") << j.dump();
       },
       InstallResult::kArchiveMd5Mismatch, "compare md5 fail"},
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
       InstallResult::kExtractFailed, "extract file fail"},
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
  ServiceDown();
  EXPECT_EQ(Install(), InstallResult::kUpdateServiceUnreachable);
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
  EXPECT_EQ(Install(), InstallResult::kSetupFailed);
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
  ASSERT_EQ(Install(), InstallResult::kSuccess) << Log();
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
  ServeThrottled(200000);
  pid_t installer = -1;
  {
    std::vector<std::string> args{"--mode", "2", "--engine-type", "1", "--disable-self-update", "1", "--app-id", "com.example.demo"};
    platform::StartOptions o;
    o.quiet = true;
    installer = platform::StartProcess(kvtest::BinDir() / "KelvaneInstaller.exe", args, o).pid;
  }
  // The stop is sent once a download runs (a sanitizer build takes longer to get there).
  ASSERT_TRUE(WaitFor([&] { return Log().find("start download") != std::string::npos; }, 60s)) << Log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(StopFromTheStore("500"), 0);
  int status = 0;
  waitpid(installer, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(InstallResult{WEXITSTATUS(status)}, InstallResult::kStoppedByUser) << Log();
  EXPECT_NE(Log().find("[user-ctrl] stop"), std::string::npos);
  // The stop ended a download that was running (not one that had failed on its own).
  EXPECT_NE(Log().find("download 1 times, result 12"), std::string::npos) << Log();
  EXPECT_FALSE(platform::reg::KeyExists(base::reg::kHKLM, kProductKey));
}

// A stop from the store while a component's setup runs on: the run waits 3 s for the task,
// gives up with result 103 (one error event carrying it) and the process ends at once, with
// the install thread still waiting for the setup and nothing torn down under it.
TEST_F(SilentInstall, AStopDuringASetupThatRunsOnEndsWithResult103) {
  Serve();
  testing_support::WriteFile(TempDir() / "demo_setup_hold", "Image");
  const pid_t installer = StartInstaller();
  const fs::path held = TempDir() / "setup_held_Image";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(held); }, 60s)) << Log();
  const auto stop_sent = std::chrono::steady_clock::now();
  EXPECT_EQ(StopFromTheStore("200"), 0);
  const int code = Reap(installer);
  const auto took = std::chrono::steady_clock::now() - stop_sent;
  const pid_t setup = static_cast<pid_t>(std::stol(ReadFile(held)));
  const bool setup_still_ran = kill(setup, 0) == 0;
  kill(setup, SIGKILL);
  fs::remove(TempDir() / "demo_setup_hold");

  EXPECT_EQ(InstallResult{code}, InstallResult::kTaskDidNotEnd) << Log();
  EXPECT_TRUE(setup_still_ran);
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 15s);
  const std::string log = Log();
  EXPECT_NE(log.find("[user-ctrl] stop"), std::string::npos) << log;
  EXPECT_NE(log.find("install_task exit, error_code: 0"), std::string::npos) << log;
  EXPECT_EQ(log.find("install_task exit, success"), std::string::npos) << log;
  EXPECT_NE(log.find("log end"), std::string::npos) << "the log was closed in order";
  EXPECT_EQ(StoredRows("dt_error"), 1) << log;
  EXPECT_EQ(StoredRows("dt_error", "\"error_code\":\"103\""), 1);
  EXPECT_EQ(base::reg::ReadString(base::reg::kHKLM, kProductKey, "Version", "none"), "none");
}

TEST_F(SilentInstall, ShortcutsAndTheDesktopMarkerOnlyAfterASuccessfulInstall) {
  ServiceDown();
  ASSERT_EQ(Install(), InstallResult::kUpdateServiceUnreachable);
  const fs::path desktop = platform::DesktopDir() / "MarovinZebmart-畅玩手机软件游戏.desktop";
  EXPECT_FALSE(fs::exists(desktop));
  EXPECT_FALSE(fs::exists(platform::StartMenuProgramsDir() / "MarovinZebmart-畅玩手机软件游戏.desktop"));
  EXPECT_EQ(base::reg::ReadNumber(base::reg::kHKCU, kProductKey + "\\Mark", "pczeb.sdk.desktop_link.mark", 0), 0);
  Serve();
  ASSERT_EQ(Install(), InstallResult::kSuccess) << Log();
  EXPECT_TRUE(fs::exists(desktop));
  EXPECT_EQ(base::reg::ReadNumber(base::reg::kHKCU, kProductKey + "\\Mark", "pczeb.sdk.desktop_link.mark", 0), 1);
}

TEST_F(SilentInstall, EventsKeptWhileTheSinkIsDownAreDeliveredByTheNextRun) {
  // First run: nothing listens for analytics (SetUp), the update service is down.
  ServiceDown();
  ASSERT_EQ(Install({"--app-id", "com.example.first"}), InstallResult::kUpdateServiceUnreachable);
  const fs::path store = EventStore();
  ASSERT_FALSE(store.empty()) << Log();
  EXPECT_EQ(fs::status(store.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  const int kept = StoredRows("", "com.example.first");
  EXPECT_GT(kept, 0);
  EXPECT_EQ(StoredRows("dt_error", "com.example.first"), 1);
  // Second run with the sink up, long enough (the update retries) for the store's first load.
  StartSink();
  Setting("UpdateRetryPauseMs", 500);
  ASSERT_EQ(Install({"--app-id", "com.example.second"}), InstallResult::kUpdateServiceUnreachable);
  int delivered = 0;
  if (auto all = analytics_sink::ReadEvents(sink_->db_path()))
    for (auto& e : *all) delivered += e.record["appid"] == "com.example.first";
  EXPECT_GT(delivered, 0);
  // What was delivered is gone from the store; the rest waits for a later run.
  EXPECT_EQ(StoredRows("", "com.example.first"), kept - delivered);
}

TEST_F(SilentInstall, AStopDuringTheUpdateRetriesEndsAtOnceWithOneErrorEvent) {
  StartSink();
  ServiceDown();
  Setting("UpdateRetryPauseMs", 5000);  // 15 attempts would take more than a minute
  pid_t installer = StartInstaller();
  ASSERT_TRUE(WaitFor([&] { return Log().find("retry update api") != std::string::npos; }, 30s)) << Log();
  const auto stop_at = std::chrono::steady_clock::now();
  EXPECT_EQ(StopFromTheStore("200"), 0);
  EXPECT_EQ(InstallResult{Reap(installer)}, InstallResult::kStoppedByUser) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 4s);
  // One final error event, with the code the run exited with, wherever it went.
  auto sent = SinkEvents("dt_error");
  ASSERT_EQ(sent.size() + static_cast<size_t>(StoredRows("dt_error")), 1u) << Log();
  if (!sent.empty()) EXPECT_EQ(sent[0].record["error_code"], "102");
  else EXPECT_EQ(StoredRows("dt_error", "\"error_code\":\"102\""), 1);
}

TEST_F(SilentInstall, TheOpenGlCheckRunsForAnInstalledProduct) {
  Serve();
  ASSERT_EQ(Install(), InstallResult::kSuccess) << Log();
  const fs::path version_dir = sb_.root() / "opt/Marovin/Kelvane/Application/5.1.0.100";
  const fs::path checker = version_dir / "opengl_checker.exe";
  testing_support::WriteFile(checker, "#!/bin/sh\necho ran > opengl_checker.ran\nexit 0\n");
  fs::permissions(checker, fs::perms::owner_all);
  platform::reg::DeleteValue(platform::Hive::kLocalMachine, kProductKey + "\\Env", "OpenglDemoResult");
  ASSERT_EQ(Install(), InstallResult::kSuccess) << Log();
  EXPECT_TRUE(WaitFor([&] { return fs::exists(version_dir / "opengl_checker.ran"); }, 10s));
}

// Killed right after one component's setup ran: the product is not installed, and the next
// run installs all of it.
// On a terminal the silent installer keeps one live line (state, component, percent). The
// component is changed by the install thread while the downloader's threads draw the line;
// the sanitizer builds run this test to check that reading it is race-free.
TEST_F(SilentInstall, DrawsItsProgressLineOnATerminal) {
  ServeThrottled(2000000);  // downloads long enough to report their progress
  const fs::path exe = kvtest::BinDir() / "KelvaneInstaller.exe";
  std::vector<std::string> args = InstallerArgs({});
  args.insert(args.begin(), exe.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the child's side is closed
  }
  close(master);
  EXPECT_EQ(Reap(pid), 0) << Log();
  EXPECT_NE(out.find("[kelvane] downloading"), std::string::npos) << out;
  EXPECT_NE(out.find("KelvaneStore"), std::string::npos) << out;
  EXPECT_NE(out.find("100.00%"), std::string::npos) << out;
  EXPECT_NE(out.find("[kelvane] done"), std::string::npos) << out;
  // The setups' own lines go to the log, never into the progress line.
  EXPECT_EQ(out.find("Setup.exe: installed"), std::string::npos) << out;
  EXPECT_NE(Log().find("setup output: Setup.exe: installed KelvaneStore"), std::string::npos) << Log();
}

class InterruptedInstall : public SilentInstall, public ::testing::WithParamInterface<const char*> {};

TEST_P(InterruptedInstall, TheNextRunCompletesTheProduct) {
  Serve();
  const std::string component = GetParam();
  testing_support::WriteFile(TempDir() / "demo_setup_hold", component);
  pid_t installer = StartInstaller();
  const fs::path held = TempDir() / ("setup_held_" + component);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(held); }, 60s)) << Log();
  kill(installer, SIGKILL);
  Reap(installer);
  kill(static_cast<pid_t>(std::stol(ReadFile(held))), SIGKILL);
  fs::remove(TempDir() / "demo_setup_hold");
  using base::reg::kHKLM;
  EXPECT_EQ(base::reg::ReadString(kHKLM, kProductKey, "Version", "none"), "none");

  ASSERT_EQ(Install(), InstallResult::kSuccess) << Log();
  EXPECT_EQ(base::reg::ReadString(kHKLM, kProductKey, "Version"), "5.1.0.100");
  EXPECT_NE(base::reg::ReadNumber(kHKLM, kProductKey, "ClientType", -1), -1);
  EXPECT_EQ(base::reg::ReadString(kHKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kelvane", "DisplayName"),
            "MarovinZebmart");
  EXPECT_TRUE(fs::exists(sb_.root() / "opt/KelvaneBox/runtime.bin"));
  EXPECT_TRUE(fs::exists(sb_.root() / "opt/Marovin/Kelvane/Image/system.img"));
}

INSTANTIATE_TEST_SUITE_P(AfterEachSetup, InterruptedInstall, ::testing::Values("KelvaneStore", "KelvaneBox", "Image"));

}  // namespace
