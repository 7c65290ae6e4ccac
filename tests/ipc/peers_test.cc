// The stand-in store and SDK host as the installer meets them.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "ipc/messages.h"
#include "ipc/messenger.h"
#include "ipc/peer_process.h"
#include "ipc/process_test_base.h"
#include "ipc/process_types.h"
#include "platform/sandbox.h"
#include "platform/shared_objects.h"
#include "platform/shell_folders.h"

namespace {

using nlohmann::json;
using testing_support::PeerProcess;
using testing_support::ReadJsonLines;
using testing_support::WaitUntil;
namespace fs = std::filesystem;

// Runs the store and SDK host helper programs as separate processes and talks to them through an
// installer-typed Messenger in this process. The store writes each URL it receives, from its
// command line or over IPC, as a JSON line in one file under the temp folder. The SDK host writes
// each install-state report to its --out file. Start adds --ready-file and waits for that file, so
// sends do not race the peer's setup. When a peer sends instead, its handlers are registered
// before Init and results are collected under a mutex and a condition variable.
class PeersTest : public testing_support::ProcessTest {
 protected:
  // A fixed path outside the sandbox root. Every store instance appends here, so one file holds
  // the lines of both stores below.
  fs::path UrlsFile() const { return platform::TempDir() / "Marovin" / "Kelvane" / "store_urls.jsonl"; }
  std::unique_ptr<PeerProcess> Start(const std::string& program, std::vector<std::string> args,
                                     const std::string& ready) {
    // These helpers take --ready-file, where the messenger peer takes --ready.
    args.push_back("--ready-file");
    args.push_back(File(ready));
    auto p = std::make_unique<PeerProcess>(args, program);
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(File(ready)); }));
    return p;
  }
};

TEST_F(PeersTest, StoreRecordsUrlsFromItsCommandLineAndOverIpcAndEndsOnSigterm) {
  // The command-line URL and --silent become the first recorded line, with via "command_line" and
  // silent true.
  auto store = Start("KelvaneStore.exe",
                     {"--from", "1002", "--pseudo-protocol", "kelvane://client/windowActive?silent=1", "--silent"},
                     "store.ready");
  ipc::Messenger m;
  ASSERT_TRUE(m.Init(ipc::kTypeInstaller));
  auto url = m.NewPacket(ipc::kTypeAppStore, ipc::kMsgPseudoProtocol,
                         json{{"content", "kelvane://app/callAppAutoAdaptiveEnv?pkgname=com.a"}}, true);
  ASSERT_TRUE(m.Send(*url, {ipc::SendNamespace::kGlobal}));
  // Two lines: the one from the command line and the one sent over IPC.
  ASSERT_TRUE(WaitUntil([&] { return ReadJsonLines(UrlsFile()).size() == 2; }));

  // A second store records its URL and leaves the first in charge.
  PeerProcess second({"--pseudo-protocol", "kelvane://second"}, "KelvaneStore.exe");
  // The second store writes its own URL, then exits 0 while the first keeps running.
  EXPECT_EQ(second.Wait(std::chrono::seconds(10)), 0);

  ::kill(store->pid(), SIGTERM);
  // SIGTERM ends the store with exit code 0.
  EXPECT_EQ(store->Wait(std::chrono::seconds(10)), 0);
  m.Shutdown();
  auto lines = ReadJsonLines(UrlsFile());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["via"], "command_line");
  EXPECT_EQ(lines[0]["url"], "kelvane://client/windowActive?silent=1");
  EXPECT_EQ(lines[0]["silent"], true);
  EXPECT_EQ(lines[1]["via"], "ipc");
  EXPECT_EQ(lines[1]["url"], "kelvane://app/callAppAutoAdaptiveEnv?pkgname=com.a");
  EXPECT_EQ(lines[2]["url"], "kelvane://second");
  EXPECT_EQ(lines[2]["via"], "command_line");
}

TEST_F(PeersTest, StoreSendsInstallControlsAndAppStatesToTheInstaller) {
  ipc::Messenger m;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ipc::IpcPacketPtr> got;
  for (int32_t id : {ipc::kMsgAppState, ipc::kMsgInstallControl})
    m.RegisterHandler(id, [&](const ipc::IpcPacketPtr& p) {
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(p);
      cv.notify_all();
      return true;
    });
  ASSERT_TRUE(m.Init(ipc::kTypeInstaller));
  json state = {{"app_id", "com.a"},     {"state", "downloading"}, {"progress", "0.25"}, {"completed_size", "1"},
                {"total_size", "4"},     {"download_speed", "9"},  {"is_installing_engine", false}};
  // The store sends stop code 2 for the app. --send-retry-ms lets it keep retrying for up to 5000
  // ms, and --run-ms bounds its whole run.
  PeerProcess control({"--control", "2", "--app-id", "com.a", "--source", "sdk", "--send-retry-ms", "5000",
                       "--run-ms", "300"},
                      "KelvaneStore.exe");
  {
    std::unique_lock<std::mutex> lock(mu);
    // Waits for the control packet before starting the next store, so got[0] and got[1] have a
    // known order.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() == 1; }));
  }
  EXPECT_EQ(control.Wait(std::chrono::seconds(10)), 0) << "--run-ms bounds the run";
  PeerProcess app_state({"--app-state", state.dump(), "--send-retry-ms", "5000", "--run-ms", "1"}, "KelvaneStore.exe");
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() == 2; }));
  }
  EXPECT_EQ(app_state.Wait(std::chrono::seconds(10)), 0);
  m.Shutdown();

  EXPECT_EQ(got[0]->from, ipc::kTypeAppStore);
  EXPECT_EQ(got[0]->msg_id, ipc::kMsgInstallControl);
  auto c = ipc::InstallControl::FromJson(got[0]->data);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->code, ipc::InstallControl::kStop);
  EXPECT_EQ(c->app_id, "com.a");
  EXPECT_EQ(c->source, "sdk");
  EXPECT_EQ(got[1]->msg_id, ipc::kMsgAppState);
  EXPECT_EQ(got[1]->data, state);

  // Asking for a malformed message is refused before anything runs.
  PeerProcess bad({"--control", "7"}, "KelvaneStore.exe");
  // Exit code 2 is the store's refusal of a malformed request, given before any IPC.
  EXPECT_EQ(bad.Wait(std::chrono::seconds(10)), 2);
}

TEST_F(PeersTest, SdkHostRecordsEveryStateReportInOrder) {
  auto host = Start("PczebSdkHost.exe", {"--out", File("states.jsonl")}, "host.ready");
  ipc::Messenger m;
  ASSERT_TRUE(m.Init(ipc::kTypeInstaller));
  const std::vector<std::string> states = {"INIT", "active", "active", "complete", "BeginInstall", "Installing",
                                           "Installed"};
  int delivered = 0;
  for (const std::string& s : states) {
    ipc::InstallStateReport r;
    r.pkgname = "com.a";
    r.status = s;
    r.installing_market = true;
    // false: the installer does not handle its own report.
    auto p = m.NewPacket(ipc::kTypePczebSdk, ipc::kMsgInstallState, r.ToJson(), false);
    // As the installer does: global first, then local; the host hears one of them.
    delivered += m.Send(*p, {ipc::SendNamespace::kGlobal}) ? 1 : 0;
    delivered += m.Send(*p, {ipc::SendNamespace::kLocal}) ? 1 : 0;
  }
  EXPECT_EQ(delivered, static_cast<int>(states.size()));
  // Waits until the host has written all seven lines before stopping it.
  ASSERT_TRUE(WaitUntil([&] { return ReadJsonLines(File("states.jsonl")).size() == states.size(); }));
  ::kill(host->pid(), SIGTERM);
  EXPECT_EQ(host->Wait(std::chrono::seconds(10)), 0);
  m.Shutdown();
  auto lines = ReadJsonLines(File("states.jsonl"));
  ASSERT_EQ(lines.size(), states.size());
  // Lines keep send order, and each was recorded as valid and as coming from the installer type.
  for (size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(lines[i]["status"], states[i]) << i;
    EXPECT_EQ(lines[i]["valid"], true) << i;
    EXPECT_EQ(lines[i]["from"], ipc::kTypeInstaller) << i;
  }
}

// The installer elevated through sudo and the desktop user's store: the installer's marker
// and objects belong to the desktop user, so the store sees that the installer listens and
// reaches it, and the installer reaches the store.
TEST_F(PeersTest, AnInstallerElevatedThroughSudoAndTheDesktopUsersStoreReachEachOther) {
  // Starting a process under another uid through setpriv needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "running the store as another user needs root";
  // The uid the store runs as, also given as SUDO_UID and SUDO_GID below.
  constexpr uid_t kUser = 65534;
  // The sandbox is the desktop user's, as a home folder would be.
  ASSERT_EQ(::chown(sandbox_.root().c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(sandbox_.root().c_str(), 0755), 0);
  ::setenv("SUDO_UID", std::to_string(kUser).c_str(), 1);
  ::setenv("SUDO_GID", std::to_string(kUser).c_str(), 1);
  // Clears the variables at scope end, including when an ASSERT returns early.
  struct Unset {
    ~Unset() {
      ::unsetenv("SUDO_UID");
      ::unsetenv("SUDO_GID");
    }
  } unset;

  ipc::Messenger m;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ipc::IpcPacketPtr> got;
  m.RegisterHandler(ipc::kMsgInstallControl, [&](const ipc::IpcPacketPtr& p) {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(p);
    cv.notify_all();
    return true;
  });
  // Init reads SUDO_UID and SUDO_GID, so the marker and objects it creates belong to that user.
  ASSERT_TRUE(m.Init(ipc::kTypeInstaller));  // elevated: listens in the global namespace
  // The store runs as kUser. It retries its stop for up to 5000 ms and stays up for 8000 ms, long
  // enough for the reverse send.
  PeerProcess store({"--control", "2", "--app-id", "com.a", "--source", "sdk", "--send-retry-ms", "5000", "--run-ms",
                     "8000", "--ready-file", File("store.ready").string()},
                    "KelvaneStore.exe", kUser);
  ASSERT_TRUE(store.started());
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() == 1; }))
        << "the store's stop did not reach the elevated installer";
  }
  EXPECT_EQ(got[0]->from, ipc::kTypeAppStore);
  auto c = ipc::InstallControl::FromJson(got[0]->data);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->code, ipc::InstallControl::kStop);

  // The store's channel exists only after its ready file appears.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(File("store.ready")); }));
  auto url = m.NewPacket(ipc::kTypeAppStore, ipc::kMsgPseudoProtocol, json{{"content", "kelvane://from-root"}}, true);
  // Send is retried until the store's marker and channel are reachable.
  EXPECT_TRUE(WaitUntil([&] { return m.Send(*url, {ipc::SendNamespace::kGlobal}); }));
  EXPECT_TRUE(WaitUntil([&] {
    auto lines = ReadJsonLines(UrlsFile());
    return !lines.empty() && lines.back()["url"] == "kelvane://from-root";
  }));
  ::kill(store.pid(), SIGTERM);
  // SIGTERM ends the store with exit code 0, before this messenger shuts down.
  EXPECT_EQ(store.Wait(std::chrono::seconds(10)), 0);
  m.Shutdown();
}

}  // namespace
