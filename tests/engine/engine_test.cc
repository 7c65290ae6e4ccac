// The install task against the real services stand-in, with a demo release built by the
// project's release builder, in a sandbox root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/hash.h"
#include "base/logger.h"
#include "base/reg_helpers.h"
#include "base/settings.h"
#include "base/text.h"
#include "common/scoped_sandbox.h"
#include "installer/services/client_update_fetcher.h"
#include "installer/run/global_config.h"
#include "installer/engine/install.h"
#include "installer/engine/install_hooks.h"
#include "installer/engine/install_wrapper.h"
#include "installer/run/process.h"
#include "installer/engine/product_locations.h"
#include "installer/engine/unpacker.h"
#include "installer/unpack_plugin/kelvane_unpack.h"
#include "make_7z.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "segdl/result.h"
#include "support/faulty_files.h"
#include "support/services_process.h"

namespace {
namespace fs = std::filesystem;
using installer::Config;
using installer::Hooks;
using installer::Install;
using installer::InstallResult;
using installer::StageEvent;
using installer::ProductLocations;
using nlohmann::json;
using testing_support::ReadFile;

class Recorder : public installer::IInstallNotify {
 public:
  void OnInstallState(const installer::InstallStateRecord& r) override {
    std::lock_guard lk(mu);
    states.push_back(r.state);
  }
  void OnAppState(const installer::AppStateRecord&) override {}
  void HandleInstallState(const installer::InstallStateRecord&) override {}
  void HandleAppState(const installer::AppStateRecord&) override {}
  void OnUserInstallCtrl(const installer::InstallControlRecord&) override {}
  std::vector<int> Distinct() {
    std::lock_guard lk(mu);
    std::vector<int> out;
    for (int s : states)
      if (out.empty() || out.back() != s) out.push_back(s);
    return out;
  }
  std::mutex mu;
  std::vector<int> states;
};

// Builds a demo release once per process (small payloads) into a folder of its own.
fs::path BuildRelease(const std::string& name, std::vector<std::string> extra = {}) {
  static std::map<std::string, fs::path> built;
  if (built.count(name)) return built[name];
  fs::path dir = fs::temp_directory_path() / ("kelvane-engine-release-" + std::to_string(getpid()) + "-" + name);
  fs::remove_all(dir);
  std::vector<std::string> args{dir.string(), "--bin", kvtest::BinDir().string(), "--runtime-mb", "1", "--image-mb", "2"};
  args.insert(args.end(), extra.begin(), extra.end());
  platform::StartOptions o;
  o.wait = true;
  o.quiet = true;
  auto r = platform::StartProcess(kvtest::BinDir() / "kelvane-demo-release", args, o);
  EXPECT_EQ(r.exit_code, 0);
  return built[name] = dir;
}

class Engine : public ::testing::Test {
 protected:
  // Each test runs in a fresh process object: a default run configuration and no hooks.
  void SetUp() override {
    ProductLocations::Current().SetProductName("Kelvane");
    auto& c = Config();
    c.engine_type = 1;
    c.install_dir = sb_.root() / "opt/Marovin/Kelvane";
    c.data_dir = sb_.root() / "var/opt/KelvaneData";
    c.download_directory = c.data_dir / "Component";
    Hooks().state_report = [this](const installer::StateReport& r) {
      std::lock_guard lk(mu_);
      reports_.push_back(r.state_name);
    };
    Hooks().stage_event = [this](const installer::StageEventInfo& e) {
      std::lock_guard lk(mu_);
      events_.push_back({e.event, e.result});
    };
  }

  // Serves `release` and answers the update request from its release.json; `query` is
  // appended to every archive URL (fault injection).
  void Serve(const fs::path& release, const std::string& query = "", std::function<void(json&)> edit = {}) {
    services_ = std::make_unique<kvtest::ServicesProcess>(kvtest::ServicesOptions{.files_dir = release});
    std::string error;
    ASSERT_TRUE(services_->Start(&error)) << error;
    json rel = json::parse(std::ifstream(release / "release.json"));
    if (edit) edit(rel);
    data::ClientUpdateInfo info;
    info.version = rel["version"];
    for (auto& c : rel["components"]) {
      data::Component comp;
      comp.name = c["name"];
      comp.type = c["type"];
      comp.size = c["size"];
      comp.md5 = c["md5"];
      comp.version = c["version"];
      comp.url = services_->http_base() + "/files/" + c["file"].get<std::string>() + query;
      info.components.push_back(comp);
    }
    Hooks().request_update_info = [info](const installer::RetryWait&) { return installer::UpdateInfoResult{info, {}}; };
  }

  InstallResult RunTask(std::shared_ptr<Recorder> rec = nullptr) {
    task_ = std::make_unique<Install>(process_->config(), process_->record(), process_->hooks(), rec, files_);
    return task_->Run();
  }
  std::vector<std::string> Reports() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& r : reports_)
      if (out.empty() || out.back() != r) out.push_back(r);
    return out;
  }

  // A fresh process object for another case of a table.
  void FreshProcess() {
    process_.reset();
    process_ = std::make_unique<installer::Process>();
    SetUp();
  }

  testing_support::ScopedSandbox sb_;
  std::unique_ptr<installer::Process> process_ = std::make_unique<installer::Process>();
  kvtest::FaultyFiles files_;  // the task's files: the operating system's, unless a test adds faults
  std::unique_ptr<kvtest::ServicesProcess> services_;
  std::unique_ptr<Install> task_;
  std::mutex mu_;
  std::vector<std::string> reports_;
  std::vector<std::pair<StageEvent, InstallResult>> events_;
};

TEST_F(Engine, InstallsTheReleaseAndRegistersTheProduct) {
  Serve(BuildRelease("ok"));
  auto rec = std::make_shared<Recorder>();
  ASSERT_EQ(RunTask(rec), InstallResult::kSuccess);
  EXPECT_EQ(task_->state(), installer::kStateFinished);
  auto& loc = ProductLocations::Current();
  using base::reg::kHKLM;
  EXPECT_EQ(base::reg::ReadString(kHKLM, loc.ProductKey(), "InstallPath"), Config().install_dir.string());
  EXPECT_EQ(base::reg::ReadString(kHKLM, loc.ProductKey(), "KelvaneData"), Config().data_dir.string());
  EXPECT_EQ(base::reg::ReadString(kHKLM, loc.ProductKey(), "Version"), "5.1.0.100");
  EXPECT_EQ(loc.ClientType(), 0);  // runtime and image present
  EXPECT_EQ(base::reg::ReadNumber(kHKLM, loc.SettingsKeyPath(), "KelvaneAutoStartSwitch", -1), 1);
  const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kelvane";
  EXPECT_EQ(base::reg::ReadString(kHKLM, uninstall, "DisplayName"), "MarovinZebmart");
  EXPECT_EQ(base::reg::ReadString(kHKLM, uninstall, "UninstallString"),
            (loc.KindInstallDir(1) / "Uninstall.exe").string());
  EXPECT_EQ(base::reg::ReadString(base::reg::kHKCR, "Kelvane\\shell\\open\\command", ""),
            "\"" + (loc.KindInstallDir(1) / "KelvaneLauncher.exe").string() + "\" \"%1\"");
  // The task's part is done; the product counts as installed once the front end's last step
  // wrote the completion mark.
  EXPECT_TRUE(task_->installed_product());
  loc.ResetInstalledCacheForTest();
  EXPECT_FALSE(loc.IsProductInstalled());
  ASSERT_TRUE(loc.MarkInstallComplete().ok());
  loc.ResetInstalledCacheForTest();
  EXPECT_TRUE(loc.IsProductInstalled());
  EXPECT_TRUE(fs::exists(loc.KindInstallDir(2) / "runtime.bin"));
  EXPECT_EQ(fs::file_size(loc.KindInstallDir(3) / "system.img"), 2u * 1048576);
  // Every setup got exactly the installer's command line.
  std::ifstream calls(loc.TempProductDir(0) / "setup_calls.jsonl");
  int n = 0;
  for (std::string line; std::getline(calls, line); ++n)
    EXPECT_EQ(json::parse(line)["args"], json({"--install", "1", "--no-create-desktop-link", "1", "--no-create-start-menu-link", "1"}));
  EXPECT_EQ(n, 3);
  auto states = rec->Distinct();
  EXPECT_EQ(states.front(), 1);
  EXPECT_EQ(states.back(), 8);
  EXPECT_NE(std::find(states.begin(), states.end(), 6), states.end());
  auto reports = Reports();
  ASSERT_GE(reports.size(), 3u);
  std::vector<std::string> tail(reports.end() - 3, reports.end());
  EXPECT_EQ(reports.front(), "INIT");
  EXPECT_EQ(tail, (std::vector<std::string>{"BeginInstall", "Installing", "Installed"}));
  EXPECT_EQ(events_, (std::vector<std::pair<StageEvent, InstallResult>>{{StageEvent::kDownloadStart, InstallResult::kSuccess},
                                                                         {StageEvent::kDownloadComplete, InstallResult::kSuccess},
                                                                         {StageEvent::kInstallStart, InstallResult::kSuccess},
                                                                         {StageEvent::kInstallComplete, InstallResult::kSuccess}}));
  // Archives stay for the next run, which downloads nothing.
  task_.reset();
  services_->Stop();
  ASSERT_EQ(RunTask(), InstallResult::kSuccess);
}

TEST_F(Engine, ComponentFilterAndInstallActions) {
  Serve(BuildRelease("ok"));
  Config().engine_type = 0;
  Config().install_action = 1;  // download only
  auto rec = std::make_shared<Recorder>();
  ASSERT_EQ(RunTask(rec), InstallResult::kSuccess);
  ASSERT_EQ(task_->components().size(), 1u);  // type 1 only
  EXPECT_TRUE(fs::exists(Config().download_directory / "KelvaneStore.7z"));
  EXPECT_FALSE(fs::exists(Config().download_directory / "Image.7z"));
  EXPECT_FALSE(ProductLocations::Current().IsProductInstalled());
  auto states = rec->Distinct();
  EXPECT_EQ(std::count(states.begin(), states.end(), 6), 0);
  EXPECT_EQ(states.back(), 8);
  Config().install_action = 3;  // neither
  auto rec3 = std::make_shared<Recorder>();
  ASSERT_EQ(RunTask(rec3), InstallResult::kSuccess);
  EXPECT_EQ(rec3->Distinct(), (std::vector<int>{1, 8}));
  Config().install_action = 2;  // install only, not an SDK run: no stored answer
  EXPECT_EQ(RunTask(), InstallResult::kUpdateAnswerUnusable);
  EXPECT_EQ(installer::CurrentRunRecord().code(), InstallResult::kUpdateAnswerUnusable);
  EXPECT_EQ(task_->state(), installer::kStateFailed);
}

struct FailureCase {
  const char* what;
  std::string release;
  std::vector<std::string> release_args;
  std::function<void(json&)> edit;
  InstallResult code;
  int detail0;
  const char* report;
};

TEST_F(Engine, FailuresEndWithTheirCodesAndLeaveNoProductKey) {
  std::vector<FailureCase> cases = {
      {"wrong md5", "ok", {}, [](json& r) { r["components"][1]["md5"] = "00000000000000000000000000000000"; },
       InstallResult::kArchiveMd5Mismatch, 1, "error"},
      // Exit statuses are 8 bits on Linux: a setup's 1603 arrives as 1603 & 0xff.
      {"setup fails", "setup1603", {"--setup-exit", "Image=1603"}, {}, InstallResult::kSetupFailed, 1603 & 0xff, "InstallError"},
      {"unsafe name", "ok", {}, [](json& r) { r["components"][0]["name"] = "../../evil"; }, InstallResult::kUpdateAnswerUnusable, 0, "error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshProcess();
    reports_.clear();
    Serve(BuildRelease(c.release, c.release_args), "", c.edit);
    EXPECT_EQ(RunTask(), c.code);
    EXPECT_EQ(installer::CurrentRunRecord().code(), c.code);
    EXPECT_EQ(installer::CurrentRunRecord().Copy().details[0], c.detail0);
    EXPECT_EQ(task_->state(), installer::kStateFailed);
    EXPECT_EQ(Reports().back(), c.report);
    EXPECT_FALSE(platform::reg::KeyExists(base::reg::kHKLM, ProductLocations::Current().ProductKey()));
    services_->Stop();
    task_.reset();
    fs::remove_all(Config().data_dir);
  }
  EXPECT_FALSE(fs::exists(sb_.root() / "var/opt/evil"));
}

TEST_F(Engine, DamagedArchiveIsTriedThreeTimes) {
  fs::path release = BuildRelease("ok");
  Serve(release);
  // A damaged copy already in the download folder with the MD5 the answer expects.
  std::string bytes = ReadFile(release / "KelvaneBox.7z");
  for (size_t i = bytes.size() - 48; i < bytes.size() - 8; ++i) bytes[i] ^= 0x5a;  // the archive's header
  testing_support::WriteFile(Config().download_directory / "KelvaneBox.7z", bytes);
  Hooks().request_update_info = [inner = Hooks().request_update_info, bytes](const installer::RetryWait& wait) {
    auto a = inner(wait);
    for (auto& c : a.info->components)
      if (c.name == "KelvaneBox") c.md5 = base::Md5Hex(bytes);
    return a;
  };
  EXPECT_EQ(RunTask(), InstallResult::kExtractFailed);
  EXPECT_NE(installer::CurrentRunRecord().Copy().details[0], 0);
}

TEST_F(Engine, NoAnswerFailsTheDownloadStage) {
  Hooks().request_update_info = [](const installer::RetryWait&) {
    installer::UpdateInfoResult r;
    r.result = installer::StepResult::Fail(InstallResult::kUpdateServiceUnreachable);
    r.result.details = {503, 0, 404, 12029};
    return r;
  };
  EXPECT_EQ(RunTask(), InstallResult::kUpdateServiceUnreachable);
  // The query's failure reaches the run record whole, details included.
  EXPECT_EQ(installer::CurrentRunRecord().code(), InstallResult::kUpdateServiceUnreachable);
  EXPECT_EQ(installer::CurrentRunRecord().Copy().details[0], 503);
  EXPECT_EQ(installer::CurrentRunRecord().Copy().details[3], 12029);
  EXPECT_EQ(Reports(), (std::vector<std::string>{"INIT", "error"}));
  EXPECT_EQ(events_.back(), (std::pair{StageEvent::kDownloadComplete, InstallResult::kUpdateServiceUnreachable}));
}

TEST_F(Engine, StopDuringDownloadEndsWith102AndRemoved) {
  Serve(BuildRelease("ok"), "?kv_throttle=100000");
  auto rec = std::make_shared<Recorder>();
  task_ = std::make_unique<Install>(process_->config(), process_->record(), process_->hooks(), rec);
  std::thread worker([&] { task_->Run(); });
  for (int i = 0; i < 200 && task_->state() < installer::kStateDownloading; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  task_->Stop();
  EXPECT_TRUE(task_->WaitForFinalState(std::chrono::seconds(10)));
  worker.join();
  EXPECT_EQ(installer::CurrentRunRecord().code(), InstallResult::kStoppedByUser);
  EXPECT_EQ(task_->state(), installer::kStateStopped);
  EXPECT_EQ(Reports().back(), "removed");
  EXPECT_EQ(rec->Distinct().back(), installer::kStateStopped);
}

TEST_F(Engine, StalledDownloadIsNudgedThenRestartedByTheWatchdog) {
  using base::settings::kKey;
  for (auto [name, value] : {std::pair{"WatchdogStallSamples", 2}, {"WatchdogNudgePauseMs", 50}, {"DownloadRetryPauseMs", 50}})
    base::reg::WriteNumber(base::reg::kHKLM, kKey, name, value);
  // The first GETs of each archive stall after 64 KiB; later ones are served in full.
  Serve(BuildRelease("ok"), "?kv_stall_after=65536&kv_first=2&kv_stall_ms=60000");
  Config().engine_type = 0;  // the store archive only
  process_->logger().OpenIn(sb_.root() / "log", "engine");
  ASSERT_EQ(RunTask(), InstallResult::kSuccess) << installer::CurrentRunRecord().code();
  process_->logger().Close();
  std::string log = ReadFile(sb_.root() / "log/engine.log");
  EXPECT_NE(log.find("resume downloader 1 times"), std::string::npos) << log;
  EXPECT_NE(log.find("restart downloader"), std::string::npos);
  EXPECT_NE(log.find("download 2 times, result 0"), std::string::npos);
}

TEST_F(Engine, AnExtractionThatWorksOnItsSecondAttemptLeavesNoFailure) {
  Serve(BuildRelease("ok"));
  int calls = 0;
  Hooks().extract = [&](const std::string& archive, const std::string& dir, std::string& message) {
    if (++calls == 1) {
      message = "damaged on the first read";
      return 7;
    }
    installer::Unpacker unpacker(task_->unpack_library_path());
    auto r = unpacker.Extract(archive, dir);
    message = r.message;
    return r.code;
  };
  ASSERT_EQ(RunTask(), InstallResult::kSuccess);
  EXPECT_EQ(calls, 4);  // three components, the first twice
  EXPECT_EQ(installer::CurrentRunRecord().code(), InstallResult::kSuccess);
  EXPECT_EQ(installer::CurrentRunRecord().Copy().details[0], 0);
  EXPECT_EQ(task_->state(), installer::kStateFinished);
}

TEST_F(Engine, AWatchdogStopOnTheLastAttemptIsAFailedDownloadThatTriesTheFallback) {
  using base::settings::kKey;
  for (auto [name, value] : {std::pair{"WatchdogStallSamples", 1}, {"WatchdogNudgePauseMs", 50}, {"DownloadRetryPauseMs", 50},
                             {"DownloadAttempts", 1}})
    base::reg::WriteNumber(base::reg::kHKLM, kKey, name, value);
  // Every GET stalls after 64 KiB.
  Serve(BuildRelease("ok"), "?kv_stall_after=65536&kv_first=100000&kv_stall_ms=120000");
  Config().engine_type = 0;  // the store archive only
  int fallbacks = 0;
  Hooks().fallback_download = [&](const std::string&, const std::string&, const std::function<void(double)>&) {
    ++fallbacks;
    return installer::FallbackDownloadResult{0, 12002};
  };
  EXPECT_EQ(RunTask(), InstallResult::kDownloadFailed);
  EXPECT_EQ(fallbacks, 1);
  EXPECT_EQ(installer::CurrentRunRecord().Copy().details[1], 12002);
  EXPECT_EQ(task_->state(), installer::kStateFailed);
  EXPECT_EQ(Reports().back(), "error");
  EXPECT_EQ(events_.back(), (std::pair{StageEvent::kDownloadComplete, InstallResult::kDownloadFailed}));
}

TEST_F(Engine, AStopBetweenUpdateServiceAttemptsEndsTheRunAtOnce) {
  base::reg::WriteString(base::reg::kHKLM, base::settings::kKey, "ServiceBaseUrl", "https://127.0.0.1:9");
  base::reg::WriteNumber(base::reg::kHKLM, base::settings::kKey, "UpdateRetryPauseMs", 10000);
  Hooks().request_update_info = [](const installer::RetryWait& wait) { return installer::RequestClientUpdateInfo(wait); };
  auto rec = std::make_shared<Recorder>();
  task_ = std::make_unique<Install>(process_->config(), process_->record(), process_->hooks(), rec);
  std::thread worker([&] { task_->Run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto stop_at = std::chrono::steady_clock::now();
  task_->Stop();
  EXPECT_TRUE(task_->WaitForFinalState(std::chrono::seconds(3)));
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds(3));
  worker.join();
  EXPECT_EQ(installer::CurrentRunRecord().code(), InstallResult::kStoppedByUser);
  EXPECT_EQ(task_->state(), installer::kStateStopped);
  EXPECT_EQ(Reports().back(), "removed");
}

}  // namespace

namespace {

// A temporary folder that another user made first (on a /tmp-like, world-writable base) is
// never used: the extraction plugin is not written into it nor loaded from it.
TEST_F(Engine, TemporaryFolderMadeByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  const fs::path tmp = sb_.root() / "tmp";
  fs::create_directories(tmp / "Marovin/Kelvane/install-resources");
  fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
  const fs::path planted = tmp / "Marovin/Kelvane/install-resources/7za.dll";
  testing_support::WriteFile(planted, "attacker library");
  for (const fs::path& p : {tmp / "Marovin", tmp / "Marovin/Kelvane", tmp / "Marovin/Kelvane/install-resources", planted}) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
    fs::permissions(p, fs::perms::all);
  }
  Serve(BuildRelease("ok"));
  EXPECT_EQ(RunTask(), InstallResult::kReleaseUnpackerFailed);
  EXPECT_EQ(ReadFile(planted), "attacker library");
  struct stat st {};
  ASSERT_EQ(::stat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

// A component whose Setup.exe is a link to a program outside its folder: the archive is
// refused (result 5, the plugin's link code) and the outside program never runs.
TEST_F(Engine, LinkedSetupExeIsRefused) {
  const fs::path outside = sb_.root() / "outside.sh";
  const fs::path ran = sb_.root() / "outside-ran";
  testing_support::WriteFile(outside, "#!/bin/sh\ntouch '" + ran.string() + "'\n");
  fs::permissions(outside, fs::perms::owner_all);
  const fs::path release = sb_.root() / "release";
  fs::copy(BuildRelease("ok"), release, fs::copy_options::recursive);
  engine_test::Make7z(release / "KelvaneBox.7z", {{"Setup.exe", "", outside.string()}});
  const std::string bytes = ReadFile(release / "KelvaneBox.7z");
  Serve(release, "", [&](json& r) {
    for (auto& c : r["components"])
      if (c["file"] == "KelvaneBox.7z") {
        c["md5"] = base::Md5Hex(bytes);
        c["size"] = bytes.size();
      }
  });
  EXPECT_EQ(RunTask(), InstallResult::kExtractFailed);
  EXPECT_EQ(installer::CurrentRunRecord().Copy().details[0], KELVANE_UNPACK_LINK_REFUSED);
  EXPECT_FALSE(fs::exists(ran));
}

// The data folder on a volume other users can write to: a folder of it that someone else
// made first is never downloaded into or run from.
TEST_F(Engine, ADataFolderOfAnotherUserIsRefusedBeforeDownloading) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  const fs::path volume = Config().data_dir.parent_path();
  fs::create_directories(volume);
  fs::permissions(volume, fs::perms::all | fs::perms::sticky_bit);
  struct Case {
    const char* what;
    fs::path planted;
  } cases[] = {{"data folder", Config().data_dir}, {"download folder", Config().download_directory}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshProcess();
    Serve(BuildRelease("ok"));
    fs::remove_all(Config().data_dir);
    fs::create_directories(c.planted);
    ASSERT_EQ(::chown(c.planted.c_str(), 65534, 65534), 0);
    fs::permissions(c.planted, fs::perms::all);
    EXPECT_EQ(RunTask(), InstallResult::kDataFolderRefused);
    EXPECT_NE(installer::CurrentRunRecord().Copy().message.find(c.planted.string()), std::string::npos) << installer::CurrentRunRecord().Copy().message;
    EXPECT_FALSE(fs::exists(Config().download_directory / "KelvaneStore.7z"));
    EXPECT_FALSE(fs::exists(ProductLocations::Current().TempProductDir(0) / "setup_calls.jsonl"));
    services_->Stop();
    task_.reset();
  }
}

// An archive swapped after the download checked it (by whoever could write there) is not
// unpacked: its bytes are checked again on the descriptor the plugin reads, and the swapped
// Setup.exe never runs.
TEST_F(Engine, AnArchiveSwappedAfterItsCheckIsNotUnpacked) {
  const fs::path ran = sb_.root() / "swapped-ran";
  Serve(BuildRelease("ok"));
  Config().engine_type = 0;  // the store archive only
  const fs::path swapped = sb_.root() / "swapped.7z";
  engine_test::Make7z(swapped, {{"Setup.exe", "#!/bin/sh\ntouch '" + ran.string() + "'\n"},
                                {"KelvaneLauncher.exe", "x"}, {"Uninstall.exe", "x"}, {"resources/icon/apk.ico", "x"}});
  Hooks().stage_event = [&](const installer::StageEventInfo& e) {
    if (e.event == StageEvent::kDownloadComplete) fs::copy_file(swapped, Config().download_directory / "KelvaneStore.7z",
                                                                fs::copy_options::overwrite_existing);
  };
  EXPECT_EQ(RunTask(), InstallResult::kArchiveMd5Mismatch);
  EXPECT_EQ(installer::CurrentRunRecord().Copy().message_1, base::Md5Hex(ReadFile(swapped), /*upper=*/true));
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_FALSE(fs::exists(Config().data_dir / "Component/KelvaneStore/Setup.exe"));
}

// The unpack relies on the hash the download took as the archive's bytes were written, and
// reads the archive a second time only where it cannot be sure that the file it opens is that
// one, unchanged since; the log says which way and why. Whatever is done to the archive
// between the two, what gets unpacked is what the expected MD5 names.
TEST_F(Engine, TheArchiveIsReadAgainOnlyWhenTheDownloadsHashCannotStandForIt) {
  auto overwrite_middle = [](const fs::path& archive) {
    std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(archive) / 2));
    f.write("spoiled", 7);
  };
  struct Case {
    const char* what;
    // Done to the archive after the download checked it, before the unpack.
    std::function<void(const fs::path& archive)> spoil;
    std::string log;  // the run's "archive check:" line
    InstallResult result;
  };
  const std::string again = "archive check: reading KelvaneStore again before unpacking it: ";
  const std::string changed = again + "the file changed or was replaced since its download";
  const std::string earlier = "downloaded by an earlier run";
  const std::vector<Case> cases = {
      {"untouched", {}, "archive check: KelvaneStore is the file the download hashed, unchanged; not read again",
       InstallResult::kSuccess},
      // The archive the case above left, found and installed by the next run.
      {earlier.c_str(), {}, again + "it was not downloaded and hashed by this run", InstallResult::kSuccess},
      {"replaced by a copy of itself",
       [](const fs::path& a) {
         fs::copy_file(a, a.string() + ".copy");
         fs::rename(a.string() + ".copy", a);
       },
       changed, InstallResult::kSuccess},
      {"rewritten in place", overwrite_middle, changed, InstallResult::kArchiveMd5Mismatch},
      {"rewritten in place, its times set back",
       [&](const fs::path& a) {
         struct stat before {};
         ASSERT_EQ(::stat(a.c_str(), &before), 0);
         overwrite_middle(a);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
       },
       changed, InstallResult::kArchiveMd5Mismatch},
      {"made writable by its group", [](const fs::path& a) { fs::permissions(a, fs::perms::group_write, fs::perm_options::add); },
       again + "the file is not ours alone", InstallResult::kSuccess},
      // ... and a file with other links is not unpacked at all.
      {"given a second link", [](const fs::path& a) { fs::create_hard_link(a, a.parent_path() / "second-link"); },
       again + "the file is not ours alone", InstallResult::kExtractFailed},
      {"its folder opened to others",
       [](const fs::path& a) { fs::permissions(a.parent_path(), fs::perms::others_write, fs::perm_options::add); },
       again + "its folders are not ours alone", InstallResult::kSuccess},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    FreshProcess();
    // Apart from the unpack folders, so that opening it to others leaves their parent ours.
    Config().download_directory = Config().data_dir / "Downloads";
    Config().engine_type = 0;  // the store archive only
    const fs::path archive = Config().download_directory / "KelvaneStore.7z";
    const bool earlier_run = c.what == earlier;
    if (!earlier_run) fs::remove_all(Config().data_dir);
    Serve(BuildRelease("ok"));
    Hooks().stage_event = [&, inner = Hooks().stage_event](const installer::StageEventInfo& e) {
      inner(e);
      if (e.event == StageEvent::kDownloadComplete && c.spoil) c.spoil(archive);
    };
    const fs::path log = sb_.root() / "log" / ("engine-" + std::to_string(i) + ".log");
    process_->logger().OpenIn(log.parent_path(), log.stem().string());
    EXPECT_EQ(RunTask(), c.result);
    process_->logger().Close();
    const std::string text = ReadFile(log);
    EXPECT_NE(text.find(c.log), std::string::npos) << text;
    // One way or the other, never both.
    EXPECT_EQ(text.find("archive check:", text.find("archive check:") + 1), std::string::npos) << text;
    if (c.result == InstallResult::kArchiveMd5Mismatch) {
      EXPECT_EQ(process_->record().Copy().message_1, base::Md5Hex(ReadFile(archive), /*upper=*/true));
    }
    if (c.result != InstallResult::kSuccess) {
      EXPECT_FALSE(fs::exists(Config().data_dir / "Component/KelvaneStore/Setup.exe"));
    }
    services_->Stop();
    task_.reset();
  }
}

// Setup.exe runs only when it and its folder are root's alone: a program of another user, or
// one that others could have changed since the unpack, is refused (result 3, EPERM).
TEST_F(Engine, ASetupExeOthersCouldChangeIsNotRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> spoil;
  } cases[] = {
      {"another user's Setup.exe", [](const fs::path& d) { ASSERT_EQ(::chown((d / "Setup.exe").c_str(), 65534, 65534), 0); }},
      {"Setup.exe writable by all", [](const fs::path& d) { fs::permissions(d / "Setup.exe", fs::perms::all); }},
      {"folder writable by all", [](const fs::path& d) { fs::permissions(d, fs::perms::all); }},
      {"folder of another user", [](const fs::path& d) { ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshProcess();
    Serve(BuildRelease("ok"));
    Config().engine_type = 0;  // the store archive only
    Hooks().extract = [&](const std::string& archive, const std::string& dir, std::string& message) {
      installer::Unpacker unpacker(task_->unpack_library_path());
      auto r = unpacker.Extract(archive, dir);
      message = r.message;
      if (r.code == 0) c.spoil(dir);
      return r.code;
    };
    EXPECT_EQ(RunTask(), InstallResult::kSetupFailed);
    EXPECT_EQ(installer::CurrentRunRecord().Copy().details[0], EPERM);
    EXPECT_FALSE(fs::exists(ProductLocations::Current().TempProductDir(0) / "setup_calls.jsonl"));
    services_->Stop();
    task_.reset();
    fs::remove_all(Config().data_dir);
  }
}

}  // namespace

// ---- The disk failing under the install ---------------------------------------------------
namespace {
using kvtest::FileOp;

void ClearRunResult() { installer::CurrentRunRecord().Record(installer::StepResult::Ok()); }

// Every archive of the task is in the download folder with its MD5 from the release.
void ExpectArchivesKept(const Install& task) {
  ASSERT_FALSE(task.components().empty());
  for (const auto& c : task.components()) {
    EXPECT_TRUE(base::EqualsIgnoreCase(base::Md5FileHex(task.ArchivePath(c)).value_or(""), c.md5)) << c.name;
  }
}

// The extraction plugin cannot be written (no room, a torn write, the rename or the create
// refused): result 8 with the system error and the path, nothing half-written beside it, the
// archives downloaded before kept; the next run, with the disk healthy, installs from them.
TEST_F(Engine, AFailedReleaseOfTheExtractionPluginEndsWith8AndKeepsTheArchives) {
  Serve(BuildRelease("ok"));
  struct Case {
    const char* what;
    kvtest::Fault fault;
  };
  const std::vector<Case> cases = {
      {"no room", {FileOp::kWrite, "7za.dll", 1, ENOSPC}},
      {"torn write", {FileOp::kWrite, "7za.dll", 1, ENOSPC, false, /*short_write=*/true}},
      {"rename refused", {FileOp::kRename, "7za.dll", 1, EROFS}},
      {"create refused", {FileOp::kOpen, "7za.dll", 1, EACCES}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearRunResult();
    files_.Clear();
    files_.Add(c.fault);
    EXPECT_EQ(RunTask(), InstallResult::kReleaseUnpackerFailed);
    EXPECT_EQ(installer::CurrentRunRecord().Copy().details[0], c.fault.error);
    EXPECT_EQ(installer::CurrentRunRecord().Copy().message, task_->unpack_library_path().string());
    EXPECT_EQ(Reports().back(), "InstallError");
    EXPECT_FALSE(platform::reg::KeyExists(base::reg::kHKLM, ProductLocations::Current().ProductKey()));
    EXPECT_FALSE(fs::exists(task_->unpack_library_path()));
    const fs::path dir = task_->unpack_library_path().parent_path();
    if (fs::exists(dir)) {
      EXPECT_TRUE(fs::is_empty(dir)) << fs::directory_iterator(dir)->path();
    }
    ExpectArchivesKept(*task_);
  }
  files_.Clear();
  ClearRunResult();
  const int downloads = files_.Calls(FileOp::kOpen, ".segdl");
  EXPECT_EQ(RunTask(), InstallResult::kSuccess) << installer::CurrentRunRecord().code();
  EXPECT_EQ(files_.Calls(FileOp::kOpen, ".segdl"), downloads);  // nothing downloaded again
  EXPECT_TRUE(fs::exists(task_->unpack_library_path()));
}

// A store component unpacked without one of its required files: after the wait, result 9
// with the file's name, no product key, and the archives kept.
TEST_F(Engine, AComponentWhoseFilesDoNotLandEndsWith9) {
  base::reg::WriteNumber(base::reg::kHKLM, base::settings::kKey, "FileLandedChecks", 1);
  Serve(BuildRelease("ok"));
  Hooks().extract = [&](const std::string& archive, const std::string& dir, std::string& message) {
    installer::Unpacker unpacker(task_->unpack_library_path());
    auto r = unpacker.Extract(archive, dir);
    fs::remove(fs::path(dir) / "Uninstall.exe");
    message = r.message;
    return r.code;
  };
  EXPECT_EQ(RunTask(), InstallResult::kFileMissing);
  EXPECT_EQ(installer::CurrentRunRecord().Copy().message, "Uninstall.exe");
  EXPECT_EQ(Reports().back(), "InstallError");
  EXPECT_FALSE(platform::reg::KeyExists(base::reg::kHKLM, ProductLocations::Current().ProductKey()));
  ExpectArchivesKept(*task_);
}

// Another process holds the registry database while the install stage writes the product's
// values: the write (and the key creation it falls back to) give up after the store's busy
// time-out, 10 s each, and the run ends with result 4. The database is let go as soon as the
// failure is in the log, so that the clean-up that follows is not held up too. Once it is free
// the next run installs from the archives already there.
TEST_F(Engine, ARegistryWriteThatFailsEndsWith4) {
  Serve(BuildRelease("ok"));
  Config().engine_type = 0;  // the store archive only
  // A first value makes the store create its database.
  ASSERT_TRUE(base::reg::WriteNumber(base::reg::kHKLM, base::settings::kKey, "FileLandedChecks", 5).ok());
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(platform::reg::HiveFile(base::reg::kHKLM).c_str(), &holder), SQLITE_OK);
  std::atomic<bool> held{false};
  Hooks().stage_event = [&, inner = Hooks().stage_event](const installer::StageEventInfo& e) {
    inner(e);
    if (e.event == installer::StageEvent::kInstallStart && holder) {
      EXPECT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
      held = true;
    }
  };
  const fs::path log = sb_.root() / "log/engine.log";
  process_->logger().OpenIn(log.parent_path(), "engine");
  std::atomic<bool> done{false};
  std::thread release([&] {
    while (!done && (!held || ReadFile(log).find("set pre registery fail") == std::string::npos))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (held) {
      EXPECT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    }
  });
  EXPECT_EQ(RunTask(), InstallResult::kRegistryWriteFailed);
  done = true;
  release.join();
  process_->logger().Close();
  sqlite3_close(holder);
  holder = nullptr;
  EXPECT_EQ(Reports().back(), "InstallError");
  EXPECT_FALSE(platform::reg::KeyExists(base::reg::kHKLM, ProductLocations::Current().ProductKey()));
  ExpectArchivesKept(*task_);

  ClearRunResult();
  const int downloads = files_.Calls(FileOp::kOpen, ".segdl");
  EXPECT_EQ(RunTask(), InstallResult::kSuccess) << installer::CurrentRunRecord().code();
  EXPECT_EQ(files_.Calls(FileOp::kOpen, ".segdl"), downloads);
}

// A download folder that refuses every new file and folder (a read-only file system): each
// attempt fails to create the temporary file, the run ends with result 2 and the
// downloader's CREATE_TARGET_FILE_FAILED, and nothing is written there.
TEST_F(Engine, AReadOnlyDownloadFolderEndsWith2AndWritesNothing) {
  for (auto [name, value] : {std::pair{"DownloadAttempts", 2}, {"DownloadRetryPauseMs", 50}})
    base::reg::WriteNumber(base::reg::kHKLM, base::settings::kKey, name, value);
  Serve(BuildRelease("ok"));
  const std::string folder = Config().download_directory.string();
  for (FileOp op : {FileOp::kOpen, FileOp::kCreateDir, FileOp::kRename})
    files_.Add({op, folder, 1, EROFS, /*sticky=*/true});
  EXPECT_EQ(RunTask(), InstallResult::kDownloadFailed);
  EXPECT_EQ(installer::CurrentRunRecord().Copy().details[0], static_cast<int32_t>(segdl::Result::CREATE_TARGET_FILE_FAILED));
  EXPECT_EQ(Reports().back(), "error");
  EXPECT_FALSE(platform::reg::KeyExists(base::reg::kHKLM, ProductLocations::Current().ProductKey()));
  EXPECT_GE(files_.Calls(FileOp::kOpen, ".segdl"), 2);  // one create per attempt
  EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
}

}  // namespace

namespace {

// The stop rule gives up on a task that ignores a stop for 3 s (result 103) and lets its
// thread run on; the front end that owned the task is destroyed right after, as the entry
// does when Exec returns. The thread must go on with its own share of the task.
TEST(StopRule, ATaskLetGoOutlivesItsFrontEndOnItsOwnShare) {
  testing_support::ScopedSandbox sb;
  installer::Process process;
  process.locations().SetProductName("Kelvane");
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // An update request that ignores the stop until the test lets it go.
  process.hooks().request_update_info = [&entered, released](const installer::RetryWait&) {
    entered.set_value();
    released.wait();
    return installer::UpdateInfoResult{};
  };
  std::weak_ptr<Install> watch;
  {
    auto silent = std::make_shared<installer::InstallSilent>(process.config(), process.record());
    auto task = std::make_shared<Install>(process.config(), process.record(), process.hooks(), silent);
    watch = task;
    silent->SetTask(std::move(task));
    std::thread exec([&] { silent->Exec(); });
    entered.get_future().wait();
    const auto t0 = std::chrono::steady_clock::now();
    silent->OnUserInstallCtrl(installer::InstallControlRecord{.action = 2});
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    exec.join();
    EXPECT_EQ(silent->FinishRun(), InstallResult::kTaskDidNotEnd);
    EXPECT_EQ(process.tasks().Running(), std::vector<std::string>{"install"});
  }  // the front end is gone
  EXPECT_FALSE(watch.expired()) << "the thread that was let go keeps its task";
  release.set_value();
  for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(watch.expired()) << "the task ends with its thread";
  EXPECT_TRUE(process.tasks().Running().empty());
}

}  // namespace
