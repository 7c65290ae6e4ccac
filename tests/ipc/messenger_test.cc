// The process messaging across processes: malformed packets, queries, markers and
// namespaces, handling of own packets, and the shut-down state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/reg_helpers.h"
#include "ipc/channel.h"
#include "ipc/messages.h"
#include "ipc/messenger.h"
#include "ipc/peer_process.h"
#include "ipc/process_test_base.h"
#include "ipc/process_types.h"
#include "platform/sandbox.h"
#include "platform/shared_objects.h"

namespace {

using nlohmann::json;
using testing_support::PeerProcess;
using testing_support::ReadJsonLines;
using testing_support::WaitUntil;
namespace fs = std::filesystem;

// Tests the Messenger against a helper peer started as a real process. The peer takes command-line
// options for the type it listens as, the message ids it handles or answers, and how many packets
// to take. It writes each handled packet as one JSON line to a file in the sandbox. The fixture
// waits for the peer's ready file so that no send races the peer's channel setup. Each test sends
// through a raw Channel or a Messenger, waits for the peer to exit, and compares the recorded
// lines. A Messenger is used in the order RegisterHandler, Init, Send or Query, then Shutdown.
class MessengerTest : public testing_support::ProcessTest {
 protected:
  // A peer process running the messaging as `type`.
  std::unique_ptr<PeerProcess> StartPeer(int32_t type, std::vector<std::string> extra) {
    // The peer writes handled packets to peer.out and creates peer.ready once it listens.
    // Test-specific options go after these.
    std::vector<std::string> a = {"messenger", "--type", std::to_string(type), "--out", File("peer.out"), "--ready",
                                  File("peer.ready")};
    a.insert(a.end(), extra.begin(), extra.end());
    auto p = std::make_unique<PeerProcess>(a);
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns
    // a value. A peer that never gets ready is reported here, and the later waits then fail.
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(File("peer.ready")); }));
    return p;
  }
};

TEST_F(MessengerTest, MalformedPacketsAreDroppedAndTheReceiveLoopGoesOn) {
  // --count 1 makes the peer exit after recording one packet. So peer->Wait below returns only
  // once a packet was handled, or times out.
  auto peer = StartPeer(ipc::kTypeInstaller, {"--handle", "50002", "--count", "1"});
  // The installer channel is opened in the global namespace only when this process is elevated.
  const bool global = platform::IsElevated();
  auto ch = ipc::Channel::Open("Installer", global);
  // false connects as a sender; the receiving end connects with true.
  ASSERT_TRUE(ch && ch->Connect(false));

  auto valid = ipc::IpcPacket::Create(ipc::kTypeAppStore, ipc::kTypeInstaller, ipc::kMsgInstallControl,
                                      json{{"code", 2}, {"app_id", "com.a"}}, false);
  // A sender pid different from the peer's keeps the own-packet rule from applying.
  valid->from_process_id = 1;  // as if from another process
  // Addressed to another type, so the receiver drops it as "Target client not matched."
  auto wrong_type = *valid;
  wrong_type.to = ipc::kTypeAppStore;
  // With no target pid the receiver drops it as "Target pid not matched." Only a pid of 0 matches
  // any process.
  auto no_pid = *valid;
  no_pid.to_process_id.reset();
  // Every entry ends in a NUL, as the wire form does. The first four fail to parse: not JSON, no
  // msg_id or data, truncated, and nested 3000 deep. The next two parse but are filtered. Only the
  // last may be handled.
  const std::string garbage[] = {
      std::string("not json at all") + '\0',
      std::string(R"({"from":10001,"to":10008})") + '\0',
      std::string(R"({"from":10001,"to":10008,"msg_id":50002,"data":{"code":)") + '\0',
      std::string(3000, '[') + '\0',
      wrong_type.Serialize(),
      no_pid.Serialize(),
      valid->Serialize(),
  };
  // Each send succeeds at the channel, because dropping happens on the receiving side. The peer's
  // loop must survive six rejects before the valid packet arrives.
  for (const std::string& g : garbage) ASSERT_TRUE(ch->Send(g.data(), g.size(), 1000));

  ASSERT_EQ(peer->Wait(), 0);
  auto lines = ReadJsonLines(File("peer.out"));
  // Exactly one line shows that none of the six rejected entries reached a handler.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["data"], (json{{"code", 2}, {"app_id", "com.a"}}));
  EXPECT_EQ(lines[0]["msg_id"], ipc::kMsgInstallControl);
}

TEST_F(MessengerTest, QueryIsAnsweredOnItsResponseChannel) {
  // The peer answers queries of the given id by echoing the request data under "echo".
  // --timeout-ms bounds how long it waits for one.
  auto peer = StartPeer(ipc::kTypeInstallerDownloader, {"--respond", "50001", "--timeout-ms", "15000"});
  ipc::Messenger m;
  ASSERT_TRUE(m.Init(ipc::kTypeInstaller));
  // Query sends, then waits up to 5000 ms for the reply. The result carries a status and the
  // peer's JSON.
  auto answer = m.Query(ipc::kTypeInstallerDownloader, ipc::kQueryTakeOver, json{{"channel_id", 7}}, 5000);
  EXPECT_EQ(answer.result, ipc::QueryResult::kOk);
  EXPECT_EQ(answer.response, (json{{"echo", {{"channel_id", 7}}}}));

  // Nobody listens on the launcher's channel: the query fails at the send.
  auto none = m.Query(ipc::kTypeLauncher, 1, json(), 5000);
  // With no listener the status is kSendFailed, not a timeout.
  EXPECT_EQ(none.result, ipc::QueryResult::kSendFailed);
  m.Shutdown();
}

TEST_F(MessengerTest, MarkerDecidesWhetherAndWhereTheStoreIsReached) {
  ipc::Messenger m;
  ASSERT_TRUE(m.Init(ipc::kTypeInstaller));
  auto url = m.NewPacket(ipc::kTypeAppStore, ipc::kMsgPseudoProtocol, json{{"content", "kelvane://x"}}, true);
  // The default send checks the store's marker first. With no store running there is none, so
  // nothing is sent.
  EXPECT_FALSE(m.Send(*url)) << "no store listens";

  // This store listens only in the global namespace and takes one packet of the given id.
  auto peer = StartPeer(ipc::kTypeAppStore, {"--listen", "global", "--handle", "10003", "--count", "1"});
  EXPECT_FALSE(m.Send(*url, {ipc::SendNamespace::kLocal})) << "the store has no local marker";
  // kAuto finds the global marker and delivers.
  EXPECT_TRUE(m.Send(*url, {ipc::SendNamespace::kAuto}));
  ASSERT_EQ(peer->Wait(), 0);
  auto lines = ReadJsonLines(File("peer.out"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["data"]["content"], "kelvane://x");

  // An unchecked type (the SDK host) is attempted and fails at the channel: nobody receives.
  auto report = m.NewPacket(ipc::kTypePczebSdk, ipc::kMsgInstallState, json::object(), false);
  // Sends to the SDK host type are not gated by a marker, so this one is tried and fails at the
  // channel.
  EXPECT_FALSE(m.Send(*report, {ipc::SendNamespace::kGlobal}));
  m.Shutdown();
  // Statistics of this run are in HKCU under the product key.
  json sends = json::parse(base::reg::ReadString(base::reg::kHKCU, base::reg::kProductKey, "ipc_send_analysis", "[]"));
  bool found = false;
  // Entries are [key, counts] pairs. Of the three sends to the store above, two stopped at the
  // marker, so the expected counts are success 1 and total 1.
  for (const auto& pair : sends)
    if (pair[0]["to"] == ipc::kTypeAppStore) {
      found = true;
      EXPECT_EQ(pair[1]["success"], 1);
      EXPECT_EQ(pair[1]["total"], 1) << "sends that stop at the marker are not attempts";
    }
  EXPECT_TRUE(found) << sends.dump();
}

TEST_F(MessengerTest, OwnPacketsAreHandledOnlyWhenAskedFor) {
  ipc::Messenger m;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> handled;
  // Registered before Init so that it is in place when the receiver starts. Returning true reports
  // the packet as handled.
  ASSERT_TRUE(m.RegisterHandler(1, [&](const ipc::IpcPacketPtr& p) {
    std::lock_guard<std::mutex> lock(mu);
    handled.push_back(p->data.get<std::string>());
    cv.notify_all();
    return true;
  }));
  // A second handler for the same id is refused, and the first one stays.
  EXPECT_FALSE(m.RegisterHandler(1, [](const ipc::IpcPacketPtr&) { return true; })) << "second handler for an id";
  ASSERT_TRUE(m.Init(ipc::kTypeLauncher));
  // Both packets go to this messenger's own type from this process. Without handle_self_ipc the
  // first is dropped as "Skip self ipc message."
  auto skipped = m.NewPacket(ipc::kTypeLauncher, 1, "not for me", false);
  auto kept = m.NewPacket(ipc::kTypeLauncher, 1, "for me", true);
  ASSERT_TRUE(m.Send(*skipped));
  ASSERT_TRUE(m.Send(*kept));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !handled.empty(); }));
  }
  m.Shutdown();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(handled, std::vector<std::string>{"for me"});
}

TEST_F(MessengerTest, AfterShutdownSendFailsAtOnce) {
  // The peer takes one packet with id 5 and exits.
  auto peer = StartPeer(ipc::kTypeInstallerDownloader, {"--handle", "5", "--count", "1"});
  ipc::Messenger m;
  ASSERT_TRUE(m.Init(ipc::kTypeInstaller));
  auto first = m.NewPacket(ipc::kTypeInstallerDownloader, 5, "before", false);
  ASSERT_TRUE(m.Send(*first));
  ASSERT_EQ(peer->Wait(), 0);
  // A second peer writes to the same output file and gives up after 1500 ms. It must still exit 0,
  // so the file shows whether the late send arrived.
  auto again = StartPeer(ipc::kTypeInstallerDownloader, {"--handle", "5", "--count", "1", "--timeout-ms", "1500"});

  auto t0 = std::chrono::steady_clock::now();
  m.Shutdown();
  // Under 1000 ms shows that the receiver stops without waiting out a receive timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000)) << "receiver stops promptly";
  auto late = m.NewPacket(ipc::kTypeInstallerDownloader, 5, "after", false);
  EXPECT_FALSE(m.Send(*late));
  // After Shutdown, Query reports kShutdown instead of trying to send.
  EXPECT_EQ(m.Query(ipc::kTypeInstallerDownloader, 1, json(), 1000).result, ipc::QueryResult::kShutdown);
  EXPECT_FALSE(m.Init(ipc::kTypeInstaller)) << "Init runs once";
  ASSERT_EQ(again->Wait(), 0);
  auto lines = ReadJsonLines(File("peer.out"));
  ASSERT_EQ(lines.size(), 1u) << "only the packet sent before Shutdown arrived";
  EXPECT_EQ(lines[0]["data"], "before");
}

}  // namespace

namespace {

// Handlers run on the messenger's own tasks: Shutdown waits for one that is still running,
// and a packet taken after Shutdown starts no handler.
TEST(MessengerHandlers, ShutdownJoinsRunningHandlersAndStartsNoMore) {
  ipc::Messenger m;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  ASSERT_TRUE(m.RegisterHandler(7, [&](const ipc::IpcPacketPtr&) {
    ++started;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ++finished;
    return true;
  }));
  // Fed as the receive task would, without a channel; addressed to this messenger, which has
  // no type yet (0), and taken although it comes from this process.
  auto packet = ipc::IpcPacket::Create(ipc::kTypeAppStore, m.own_type(), 7, "stop", true);
  m.HandleMessage(packet->Serialize());
  // Polls for up to 200 × 5 ms = 1 s until the handler's own task has started.
  for (int i = 0; i < 200 && started == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(started, 1);
  m.Shutdown();
  // The handler sleeps 400 ms, so finished is 1 only if Shutdown waited for it.
  EXPECT_EQ(finished, 1) << "Shutdown returned while a handler still ran";
  m.HandleMessage(packet->Serialize());
  // Gives a handler that was wrongly started 100 ms to show itself in started.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(started, 1) << "a handler started after Shutdown";
}

}  // namespace
