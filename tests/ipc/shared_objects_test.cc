// Fault paths of the shared objects under the channel: an owner that dies holding a mutex, and
// the objects of a channel going away with their last holder, even one that was killed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/scoped_sandbox.h"
#include "ipc/channel.h"
#include "ipc/peer_process.h"
#include "ipc/process_test_base.h"
#include "platform/sandbox.h"
#include "platform/shared_mutex.h"
#include "platform/shared_objects.h"

namespace {

using testing_support::PeerProcess;
using testing_support::WaitUntil;

// Names of this sandbox's objects in /dev/shm, the process-wide ones (connection counter,
// large-message stores) included: they go with the process's last channel.
std::vector<std::string> ChannelObjects() { return testing_support::SandboxObjects(); }

TEST(SharedObjects, MutexOfADeadOwnerIsReportedAbandonedAndThenWorks) {
  testing_support::ScopedSandbox sandbox;
  auto m = platform::SharedMutex::Open(platform::ObjectNamespace::kLocal, "abandon_me");
  ASSERT_TRUE(m);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto child = platform::SharedMutex::Open(platform::ObjectNamespace::kLocal, "abandon_me");
    ::_exit(child && child->Lock() == platform::SharedMutex::LockResult::kAcquired ? 0 : 1);  // dies holding it
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(m->Lock(), platform::SharedMutex::LockResult::kAbandoned);
  EXPECT_TRUE(m->Unlock());
  EXPECT_EQ(m->Lock(), platform::SharedMutex::LockResult::kAcquired);
  EXPECT_TRUE(m->Unlock());
  m.reset();
  platform::SharedMutex::Remove(platform::ObjectNamespace::kLocal, "abandon_me");
  platform::RemoveSandboxObjects();
}

TEST(SharedObjects, ChannelObjectsGoWithTheirLastHolderEvenAKilledOne) {
  testing_support::ScopedSandbox sandbox;
  {
    auto r = ipc::Channel::Open("gone", true);
    auto s = ipc::Channel::Open("gone", true);
    ASSERT_TRUE(r && s && r->Connect(true) && s->Connect(false));
    std::string big(5000, 'b');
    ASSERT_TRUE(s->Send(big.data(), big.size(), 1000));
    EXPECT_EQ(r->Recv(1000), big);
    EXPECT_FALSE(ChannelObjects().empty());
  }
  EXPECT_EQ(ChannelObjects(), std::vector<std::string>{}) << "closed channel left objects behind";

  // A receiver killed while connected: its hold ends with it.
  auto ready = sandbox.root() / "peer.ready";
  PeerProcess peer({"channel-recv", "--name", "killed", "--global", "1", "--out", (sandbox.root() / "o").string(),
                    "--ready", ready.string(), "--timeout-ms", "60000"});
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(ready); }));
  {
    auto s = ipc::Channel::Open("killed", true);
    ASSERT_TRUE(s && s->Connect(false));
    ASSERT_TRUE(s->Send("x", 1, 1000));
    ::kill(peer.pid(), SIGKILL);
    ASSERT_TRUE(peer.Wait().has_value());
  }
  EXPECT_EQ(ChannelObjects(), std::vector<std::string>{});
  platform::RemoveSandboxObjects();
}

}  // namespace
