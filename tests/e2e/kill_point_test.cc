// The real installer, silent, killed with SIGKILL at each named step of an install (the
// HoldAtStep setting stops it there, the test kills it), then started again: every rerun must
// leave the registry and the files exactly as an install that was never interrupted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/reg_helpers.h"
#include "common/install_snapshot.h"
#include "common/scoped_sandbox.h"
#include "e2e/installer_run.h"
#include "installer/engine/install_result.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/shared_objects.h"
#include "platform/shell_folders.h"

namespace {
namespace fs = std::filesystem;
using installer::InstallResult;
using namespace std::chrono_literals;

const std::string kProductKey = "SOFTWARE\\Marovin\\Kelvane";
// Where a sandboxed run keeps the archives it downloaded (the data folder's "Component").
const fs::path kComponentFolder = "var/opt/KelvaneData/Component";

// What a snapshot leaves out, each for its reason:
// - the test's own settings (service ports, the hold step);
// - the installer's temporary folder (logs, the demo setups' call record), the analytics
//   sink's keys, and the runtime folder, whose lock files a killed process cannot remove
//   (the next run reuses them; the folder is emptied at boot);
// - records of runs rather than of the product: the analytics event store and the analytics
//   client's counters, the IPC statistics (merged over runs), and probe timings.
const testing_support::SnapshotScope kScope{
    .foreign_keys = {"SOFTWARE\\Marovin\\KelvaneInstaller", "SOFTWARE\\Marovin\\Kelvane\\Duration"},
    .run_record_values = {"ipc_send_analysis", "ipc_recv_analysis"},
    .foreign_folders = {"tmp", "sink", "run"},
};

using testing_support::Snapshot;
Snapshot Take(const fs::path& root) { return testing_support::TakeSnapshot(root, kScope); }
std::string Difference(const Snapshot& want, const Snapshot& got) { return testing_support::SnapshotDifference(want, got); }

class KillPoints : public kvtest::InstallerRunTest {
 protected:
  // Points the installer of the sandbox now in use at the one services stand-in; with
  // `archives`, the verified archives of an earlier run are there already (as after a run
  // that downloaded them), so the case spends its time on the install steps.
  void Prepare(const fs::path& root, const fs::path& archives = {}) {
    InstallerRunTest::SetUp();
    if (!services_) {
      Serve();
    } else {
      Setting("ServiceBaseUrl", services_->https_base());
      Setting("ServiceTestBaseUrl", services_->https_base() + "/test");
      Setting("CaFile", services_->ca_file().string());
      for (const auto& [name, value] : services_->key_settings()) Setting(name, value);
    }
    if (!archives.empty()) {
      const fs::path to = root / kComponentFolder;
      fs::create_directories(to);
      for (const auto& e : fs::directory_iterator(archives))
        if (e.path().extension() == ".7z") fs::copy_file(e.path(), to / e.path().filename());
    }
  }
  static std::vector<std::string> Args() {
    // No store hand-over: the stand-in store would write records of its own meanwhile.
    return {"--mode", "2", "--engine-type", "1", "--disable-self-update", "1", "--pullup-type", "0", "--app-id", "com.example.demo"};
  }
  InstallResult Install() {
    platform::StartOptions o;
    o.wait = true;
    o.quiet = true;
    o.timeout = 120s;
    auto r = platform::StartProcess(kvtest::BinDir() / "KelvaneInstaller.exe", Args(), o);
    EXPECT_TRUE(r.started);
    return InstallResult{r.exit_code.value_or(-1)};
  }
  // Starts the installer held at `step`, waits until it stopped there and kills it. False
  // when it ended (or hung) without reaching the step.
  bool KillAt(const std::string& step) {
    Setting("HoldAtStep", step);
    platform::StartOptions o;
    o.quiet = true;
    const pid_t pid = platform::StartProcess(kvtest::BinDir() / "KelvaneInstaller.exe", Args(), o).pid;
    if (pid <= 0) return false;
    bool stopped = false;
    for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
      int status = 0;
      const pid_t r = waitpid(pid, &status, WUNTRACED | WNOHANG);
      if (r == pid && WIFSTOPPED(status)) {
        stopped = true;
        break;
      }
      if (r == pid) return false;  // it ended on its own
      std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    Reap(pid);
    Setting("HoldAtStep", "");
    return stopped;
  }
  static std::string LogIn(const fs::path& root) { return testing_support::ReadFile(root / "tmp/Marovin/Kelvane/kelvane_install.log"); }
  // Ends a case in the sandbox `root` (still the current one): stand-in stores started there
  // stop, and the IPC objects a killed installer leaves for the next run to reclaim go.
  static void EndCase(const fs::path& root) {
    for (pid_t p : platform::FindProcessesByExeName("KelvaneStore.exe")) {
      std::error_code ec;
      fs::path exe = fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
      if (!ec && exe.string().rfind(root.string(), 0) == 0) kill(p, SIGKILL);
    }
    platform::RemoveSandboxObjects();
  }
};

// The kill points, in the order an install reaches them, in three groups that run as
// separate tests (each against a clean install of its own).
struct KillPoint {
  const char* group;
  const char* step;
  bool version_written;  // the product's Version is there when the installer dies
};
constexpr KillPoint kKillPoints[] = {
    {"BeforeTheVersion", "pre-registry", false},
    {"BeforeTheVersion", "setup KelvaneStore", false},
    {"BeforeTheVersion", "setup Image", false},
    {"EngineSteps", "version-written", true},
    {"EngineSteps", "uninstall-entry", true},
    {"EngineSteps", "url-protocol", true},
    {"EngineSteps", "auto-start-switches", true},
    {"EngineSteps", "install-counted", true},
    {"RunEnd", "task-finished", true},
    {"RunEnd", "desktop-shortcut", true},
    {"RunEnd", "start-menu-shortcut", true},
    {"RunEnd", "complete-mark", true},
};

class KillPointGroup : public KillPoints, public ::testing::WithParamInterface<std::string> {};

TEST_P(KillPointGroup, EveryRerunEndsEqualToACleanInstall) {
  Snapshot clean;
  const fs::path archives = sb_.root() / "archives";
  {
    testing_support::ScopedSandbox box;
    Prepare(box.root());
    ASSERT_EQ(Install(), InstallResult::kSuccess) << LogIn(box.root());
    EXPECT_NE(LogIn(box.root()).find("install complete"), std::string::npos);
    clean = Take(box.root());
    fs::copy(box.root() / kComponentFolder, archives);
    EndCase(box.root());
  }
  // The clean install holds what a rerun must restore.
  for (const char* entry : {"HKLM\\SOFTWARE\\Marovin\\Kelvane\\Version", "HKLM\\SOFTWARE\\Marovin\\Kelvane\\InstallComplete",
                            "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kelvane\\DisplayVersion",
                            "HKLM\\SOFTWARE\\Classes\\Kelvane\\shell\\open\\command\\",
                            "HKLM\\SOFTWARE\\Marovin\\Kelvane\\Settings\\KelvaneStore\\KelvaneAutoStartSwitch",
                            "opt/Marovin/Kelvane/Application/Uninstall.exe", "opt/Marovin/Kelvane/Image/system.img"})
    EXPECT_TRUE(clean.count(entry)) << entry;
  const int shortcuts = static_cast<int>(std::count_if(clean.begin(), clean.end(), [](const auto& e) {
    return e.first.ends_with("/MarovinZebmart-畅玩手机软件游戏.desktop");
  }));
  EXPECT_EQ(shortcuts, 2);  // desktop and Start menu
  ASSERT_FALSE(HasFailure());

  for (const KillPoint& c : kKillPoints) {
    if (GetParam() != c.group) continue;
    SCOPED_TRACE(c.step);
    testing_support::ScopedSandbox box;
    Prepare(box.root(), archives);
    ASSERT_TRUE(KillAt(c.step)) << "never stopped at " << c.step << "\n" << LogIn(box.root());
    using base::reg::kHKLM;
    EXPECT_EQ(base::reg::ValueExists(kHKLM, kProductKey, "Version"), c.version_written);
    // Only the last step leaves the mark: before it, nothing may count the product as installed.
    EXPECT_EQ(base::reg::ValueExists(kHKLM, kProductKey, "InstallComplete"), std::string(c.step) == "complete-mark");

    EXPECT_EQ(Install(), InstallResult::kSuccess) << LogIn(box.root());
    EXPECT_EQ(Difference(clean, Take(box.root())), "");
    EndCase(box.root());
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, KillPointGroup, ::testing::Values("BeforeTheVersion", "EngineSteps", "RunEnd"));

}  // namespace
