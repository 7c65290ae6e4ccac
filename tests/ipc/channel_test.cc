// The shared-memory channel across real processes: broadcast, slot framing, the chunk store,
// force-push, own messages, several senders at once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <set>
#include <thread>

#include "base/hash.h"
#include "ipc/channel.h"
#include "ipc/channel_layout.h"
#include "ipc/chunk_store.h"
#include "ipc/peer_process.h"
#include "ipc/process_test_base.h"
#include "platform/shared_memory.h"
#include "platform/shared_objects.h"

namespace {

using nlohmann::json;
using testing_support::PeerProcess;
using testing_support::ReadJsonLines;
using testing_support::WaitUntil;
namespace fs = std::filesystem;
namespace L = ipc::layout;

std::string Pattern(size_t index, size_t len) {
  std::string s(len, '\0');
  for (size_t k = 0; k < len; ++k) s[k] = static_cast<char>((index * 131 + k * 7 + (k >> 8)) & 0xFF);
  std::string tag = "m" + std::to_string(index) + ":";
  s.replace(0, std::min(tag.size(), len), tag.substr(0, std::min(tag.size(), len)));
  return s;
}

std::string Sha(const std::string& s) { return base::HashHex(base::HashKind::kSha256, s); }

class ChannelTest : public testing_support::ProcessTest {
 protected:
  std::vector<std::string> RecvArgs(const std::string& channel, const std::string& id,
                                    std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"channel-recv", "--name", channel, "--global", "1", "--out", File(id + ".out"),
                                  "--ready", File(id + ".ready")};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  bool Ready(const std::string& id) const {
    return WaitUntil([&] { return fs::exists(File(id + ".ready")); });
  }
  // The queue of a channel, mapped for inspection.
  std::unique_ptr<platform::SharedMemory> MapQueue(const std::string& channel) const {
    return platform::SharedMemory::OpenExisting(platform::ObjectNamespace::kGlobal,
                                                L::ShmName(true, std::string(L::kQueuePrefix) + channel),
                                                L::kQueueBytes);
  }

};

struct SlotView {
  int32_t remain;
  uint8_t flag;
  std::string data;
  uint64_t commit;
};
SlotView ReadSlot(const platform::SharedMemory& q, uint32_t index) {
  const uint8_t* s = q.data() + L::kSlotsOffset + (index % L::kSlotCount) * L::kSlotBytes;
  SlotView v;
  std::memcpy(&v.remain, s + L::kSlotRemainOffset, 4);
  v.flag = s[L::kSlotFlagOffset];
  v.data.assign(reinterpret_cast<const char*>(s + L::kSlotDataOffset), 64);
  std::memcpy(&v.commit, s + L::kSlotCommitOffset, 8);
  return v;
}
uint32_t PendingOf(const platform::SharedMemory& q, uint32_t index) {
  uint64_t rs;
  std::memcpy(&rs, q.data() + L::kSlotsOffset + (index % L::kSlotCount) * L::kSlotBytes + L::kSlotReadStateOffset, 8);
  return L::Pending(rs);
}
uint32_t WriteIndexOf(const platform::SharedMemory& q) {
  uint32_t w;
  std::memcpy(&w, q.data() + L::kWriteIndexOffset, 4);
  return w;
}

// Runs `body` in a child process that an alarm ends after `seconds`; returns its exit code
// (128 + the signal when one ended it).
int InChild(const std::function<int()>& body, unsigned seconds = 30) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(seconds);
    ::_exit(body());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The desktop user owns the objects root shares with it, so it can cut a channel's queue or a
// chunk store to nothing while root has them mapped: root carries on (the channel is lost to
// it) instead of dying of SIGBUS.
TEST_F(ChannelTest, AQueueOrStoreCutShortUnderAProcessDoesNotKillIt) {
  struct Case {
    const char* what;
    std::string object;
    size_t size;
  } cases[] = {
      {"queue", L::ShmName(true, std::string(L::kQueuePrefix) + "cut"), L::kQueueBytes},
      {"chunk store", L::ShmName(true, std::string(L::kChunkStorePrefix) + std::to_string(L::ChunkSizeFor(5000))),
       L::ChunkStoreBytes(L::ChunkSizeFor(5000))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int code = InChild([&] {
      auto receiver = ipc::Channel::Open("cut", true);
      auto sender = ipc::Channel::Open("cut", true);
      if (!receiver || !sender || !receiver->Connect(true) || !sender->Connect(false)) return 10;
      const std::string big(5000, 'b');
      if (!sender->Send(big.data(), big.size(), 1000) || receiver->Recv(1000) != big) return 11;
      const std::string file = platform::SharedMemory::FileName(platform::ObjectNamespace::kGlobal, c.object);
      const int fd = ::shm_open(file.c_str(), O_RDWR, 0);
      if (fd < 0 || ::ftruncate(fd, 0) != 0) return 12;
      ::close(fd);
      // Every use of the cut object from here on touches pages that are gone.
      const std::string small = "after the cut";
      for (int i = 0; i < 3; ++i) {
        sender->Send(big.data(), big.size(), 100);
        sender->Send(small.data(), small.size(), 100);
        receiver->Recv(100);
      }
      auto again = platform::SharedMemory::Open(platform::ObjectNamespace::kGlobal, c.object, c.size);
      return 0;
    });
    EXPECT_EQ(code, 0) << (code == 128 + SIGBUS ? "killed by SIGBUS" : "");
    platform::RemoveSandboxObjects();
  }
}

TEST(SharedMemoryGuard, AccessesPastACutAreZerosAndTheObjectSaysItIsLost) {
  testing_support::ScopedSandbox sandbox;
  const int code = InChild([] {
    auto shm = platform::SharedMemory::Open(platform::ObjectNamespace::kLocal, "guarded", 3 * 4096 + 10);
    if (!shm || shm->lost()) return 10;
    shm->data()[5] = 42;
    const std::string file = platform::SharedMemory::FileName(platform::ObjectNamespace::kLocal, "guarded");
    const int fd = ::shm_open(file.c_str(), O_RDWR, 0);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) return 11;
    ::close(fd);
    if (shm->data()[5] != 42 || shm->lost()) return 12;  // the first page is still there
    volatile uint8_t past = shm->data()[2 * 4096 + 3];
    shm->data()[3 * 4096 + 9] = 7;
    if (past != 0 || shm->data()[3 * 4096 + 9] != 7 || !shm->lost()) return 13;
    // An access that is no shared object's still ends the process as it did.
    return 0;
  });
  EXPECT_EQ(code, 0) << (code == 128 + SIGBUS ? "killed by SIGBUS" : "");
  platform::RemoveSandboxObjects();
}

// Anyone who can write the chunk store can also set its lock word to the pid of a process
// that lives on: a sender waits a bounded time and then takes the lock over.
TEST_F(ChannelTest, AChunkLockHeldByALiveProcessIsTakenOverAfterABoundedWait) {
  const size_t chunk = L::ChunkSizeFor(2000);
  auto store = ipc::ChunkStore::Open(true, chunk);
  ASSERT_TRUE(store);
  auto shm = platform::SharedMemory::OpenExisting(
      platform::ObjectNamespace::kGlobal, L::ShmName(true, std::string(L::kChunkStorePrefix) + std::to_string(chunk)),
      L::ChunkStoreBytes(chunk));
  ASSERT_TRUE(shm);
  const uint32_t live = static_cast<uint32_t>(::getpid());  // this test process, alive throughout
  std::memcpy(shm->data() + L::kChunkLockOffset, &live, 4);
  const auto t0 = std::chrono::steady_clock::now();
  const int code = InChild([chunk] {
    auto mine = ipc::ChunkStore::Open(true, chunk);
    return mine && mine->Allocate().has_value() ? 0 : 1;
  });
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(code, 0) << (code == 128 + SIGALRM ? "still waiting for the lock" : "");
  EXPECT_GE(waited, ipc::ChunkStore::kLockTakeover);
  uint32_t word = 1;
  std::memcpy(&word, shm->data() + L::kChunkLockOffset, 4);
  EXPECT_EQ(word, 0u) << "the one that took the lock over let it go";
}

TEST_F(ChannelTest, BroadcastDeliversEveryMessageToEveryReceiverInOrder) {
  std::vector<size_t> sizes = {1, 63, 64, 65, 127, 128, 129, 1016, 1017, 4096, 70000, 300000};
  std::vector<std::string> messages;
  for (size_t r = 0; r < 3; ++r)
    for (size_t len : sizes) messages.push_back(Pattern(messages.size(), len));
  for (int i = 0; i < 400; ++i) messages.push_back(Pattern(messages.size(), 20 + i % 90));

  std::vector<std::unique_ptr<PeerProcess>> peers;
  for (int i = 0; i < 3; ++i)
    peers.push_back(std::make_unique<PeerProcess>(
        RecvArgs("bcast", "r" + std::to_string(i), {"--count", std::to_string(messages.size())})));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Ready("r" + std::to_string(i)));

  auto ch = ipc::Channel::Open("bcast", true);
  ASSERT_TRUE(ch && ch->Connect(false));
  EXPECT_EQ(std::popcount(ch->ConnectionMask()), 3);
  for (const auto& m : messages) ASSERT_TRUE(ch->Send(m.data(), m.size(), 10000));

  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(peers[i]->Wait(), 0);
    auto lines = ReadJsonLines(File("r" + std::to_string(i) + ".out"));
    ASSERT_EQ(lines.size(), messages.size() + 1) << "receiver " << i;
    for (size_t k = 0; k < messages.size(); ++k) {
      ASSERT_EQ(lines[k]["len"], messages[k].size()) << "receiver " << i << " message " << k;
      ASSERT_EQ(lines[k]["sha256"], Sha(messages[k])) << "receiver " << i << " message " << k;
    }
    EXPECT_EQ(lines.back()["rejoins"], 0);
  }
}

TEST_F(ChannelTest, SixtyFourBytesTakeOneSlotAndSixtyFiveTakeTwoWithoutAChunk) {
  PeerProcess peer(RecvArgs("frame", "r", {"--count", "3", "--hold-until", File("go")}));
  ASSERT_TRUE(Ready("r"));
  auto ch = ipc::Channel::Open("frame", true);
  ASSERT_TRUE(ch && ch->Connect(false));
  auto q = MapQueue("frame");
  ASSERT_TRUE(q);

  // Take every chunk of the 65-byte size class so that the message must be fragmented.
  auto store = ipc::ChunkStore::Open(true, L::ChunkSizeFor(65));
  ASSERT_TRUE(store);
  std::vector<uint32_t> taken;
  while (auto c = store->Allocate()) taken.push_back(*c);
  ASSERT_EQ(taken.size(), L::kChunkCount);

  const std::string m64 = Pattern(1, 64), m65 = Pattern(2, 65), m65b = Pattern(3, 65);
  const uint32_t w0 = WriteIndexOf(*q);
  ASSERT_TRUE(ch->Send(m64.data(), m64.size(), 0));
  ASSERT_TRUE(ch->Send(m65.data(), m65.size(), 0));
  ASSERT_EQ(WriteIndexOf(*q), w0 + 3);
  SlotView s0 = ReadSlot(*q, w0), s1 = ReadSlot(*q, w0 + 1), s2 = ReadSlot(*q, w0 + 2);
  EXPECT_EQ(s0.remain, 0);
  EXPECT_EQ(s0.flag, 0);
  EXPECT_EQ(s0.data, m64);
  EXPECT_EQ(s1.remain, 1);
  EXPECT_EQ(s1.data, m65.substr(0, 64));
  EXPECT_EQ(s2.remain, -63);
  EXPECT_EQ(s2.data[0], m65[64]);
  EXPECT_EQ(s2.commit, ~uint64_t{w0 + 2});

  // With a chunk free, 65 bytes are one slot that names the chunk.
  for (uint32_t c : taken) store->Free(c);
  ASSERT_TRUE(ch->Send(m65b.data(), m65b.size(), 0));
  ASSERT_EQ(WriteIndexOf(*q), w0 + 4);
  SlotView s3 = ReadSlot(*q, w0 + 3);
  EXPECT_EQ(s3.flag, 1);
  EXPECT_EQ(s3.remain, 1);

  testing_support::WriteFile(File("go"), "");
  ASSERT_EQ(peer.Wait(), 0);
  auto lines = ReadJsonLines(File("r.out"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["sha256"], Sha(m64));
  EXPECT_EQ(lines[1]["sha256"], Sha(m65));
  EXPECT_EQ(lines[2]["sha256"], Sha(m65b));
  EXPECT_EQ(store->FreeCount(), L::kChunkCount);
}

TEST_F(ChannelTest, LargeMessagesTravelInOneChunkEachAndTheChunksComeBack) {
  PeerProcess peer(RecvArgs("large", "r", {"--count", "2", "--hold-until", File("go")}));
  ASSERT_TRUE(Ready("r"));
  auto ch = ipc::Channel::Open("large", true);
  ASSERT_TRUE(ch && ch->Connect(false));
  auto q = MapQueue("large");
  ASSERT_TRUE(q);
  const std::string a = Pattern(7, 16 * 1024), b = Pattern(8, 1 << 20);
  const uint32_t w0 = WriteIndexOf(*q);
  ASSERT_TRUE(ch->Send(a.data(), a.size(), 0));
  ASSERT_TRUE(ch->Send(b.data(), b.size(), 0));
  EXPECT_EQ(WriteIndexOf(*q), w0 + 2);
  EXPECT_EQ(ReadSlot(*q, w0).flag, 1);
  EXPECT_EQ(ReadSlot(*q, w0).remain, static_cast<int32_t>(a.size() - 64));
  EXPECT_EQ(ReadSlot(*q, w0 + 1).remain, static_cast<int32_t>(b.size() - 64));

  testing_support::WriteFile(File("go"), "");
  ASSERT_EQ(peer.Wait(), 0);
  auto lines = ReadJsonLines(File("r.out"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["sha256"], Sha(a));
  EXPECT_EQ(lines[1]["sha256"], Sha(b));
  for (size_t len : {a.size(), b.size()}) {
    auto store = ipc::ChunkStore::Open(true, L::ChunkSizeFor(len));
    ASSERT_TRUE(store);
    EXPECT_EQ(store->FreeCount(), L::kChunkCount) << "chunk size " << L::ChunkSizeFor(len);
  }
}

TEST_F(ChannelTest, ReceiverThatStopsReadingIsDroppedByForcePushAndOthersKeepEverything) {
  const int kCount = 300;  // more than the queue holds
  PeerProcess stalled(RecvArgs("force", "stalled", {"--count", "1", "--hold-until", File("go")}));
  PeerProcess reader(RecvArgs("force", "reader", {"--count", std::to_string(kCount + 1)}));
  ASSERT_TRUE(Ready("stalled"));
  ASSERT_TRUE(Ready("reader"));
  auto ch = ipc::Channel::Open("force", true);
  ASSERT_TRUE(ch && ch->Connect(false));
  ASSERT_EQ(std::popcount(ch->ConnectionMask()), 2);

  auto q = MapQueue("force");
  ASSERT_TRUE(q);
  std::vector<std::string> sent;
  for (int i = 0; i < kCount; ++i) {
    sent.push_back(Pattern(i, 40));
    // Time-out 0: a full queue is force-pushed at once, never waited for.
    ASSERT_TRUE(ch->Send(sent.back().data(), sent.back().size(), 0)) << i;
    // Let the reading receiver keep up, so that only the stalled one falls a lap behind.
    ASSERT_TRUE(WaitUntil([&] { return std::popcount(PendingOf(*q, WriteIndexOf(*q) - 1)) <= 1; }));
  }
  EXPECT_EQ(std::popcount(ch->ConnectionMask()), 1) << "the stalled receiver is still connected";

  // The stalled receiver wakes up, finds it was dropped, and joins again.
  testing_support::WriteFile(File("go"), "");
  ASSERT_TRUE(WaitUntil([&] { return std::popcount(ch->ConnectionMask()) == 2; }));
  const std::string after = "after the drop";
  ASSERT_TRUE(ch->Send(after.data(), after.size(), 5000));

  ASSERT_EQ(stalled.Wait(), 0);
  auto s = ReadJsonLines(File("stalled.out"));
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]["head"], after);
  EXPECT_GE(s[1]["rejoins"].get<int>(), 1);

  ASSERT_EQ(reader.Wait(), 0);
  auto r = ReadJsonLines(File("reader.out"));
  ASSERT_EQ(r.size(), static_cast<size_t>(kCount + 2));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(r[i]["sha256"], Sha(sent[i])) << i;
  EXPECT_EQ(r[kCount]["head"], after);
  EXPECT_EQ(r[kCount + 1]["rejoins"], 0);
}

TEST_F(ChannelTest, ReceiverNeverSeesItsOwnMessages) {
  auto mine = ipc::Channel::Open("own", true);
  ASSERT_TRUE(mine && mine->Connect(true));
  // The peer's receiving connection sends one message, then waits for one.
  PeerProcess peer(RecvArgs("own", "p", {"--count", "1", "--send", "from the peer"}));
  ASSERT_TRUE(Ready("p"));
  EXPECT_EQ(mine->Recv(5000), "from the peer");
  const std::string text = "from the test";
  ASSERT_TRUE(mine->Send(text.data(), text.size(), 1000));
  ASSERT_EQ(peer.Wait(), 0);
  auto lines = ReadJsonLines(File("p.out"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["head"], text) << "the peer got its own message";
  EXPECT_EQ(mine->Recv(200), "") << "the test got its own message";
}

TEST_F(ChannelTest, SendWithoutReceiverFailsAtOnceWithoutWriting) {
  auto ch = ipc::Channel::Open("nobody", true);
  ASSERT_TRUE(ch && ch->Connect(false));
  auto q = MapQueue("nobody");
  ASSERT_TRUE(q);
  const std::string big(5000, 'x');
  EXPECT_FALSE(ch->Send("hello", 5, 1000));
  EXPECT_FALSE(ch->Send(big.data(), big.size(), 1000));
  EXPECT_EQ(WriteIndexOf(*q), 0u);
  EXPECT_EQ(ReadSlot(*q, 0).commit, 0u);
}

// Several senders and receivers in one process (separate connections): messages do not mix,
// each sender's order holds, nothing is lost. Also the case for the thread sanitizer.
TEST_F(ChannelTest, ConcurrentSendersAndReceiversKeepMessagesWhole) {
  constexpr int kSenders = 3, kReceivers = 2, kPerSender = 150;
  std::vector<std::unique_ptr<ipc::Channel>> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    receivers.push_back(ipc::Channel::Open("many", true));
    ASSERT_TRUE(receivers.back() && receivers.back()->Connect(true));
  }
  std::vector<std::vector<std::string>> got(kReceivers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReceivers; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < kSenders * kPerSender; ++k) {
        std::string m = receivers[i]->Recv(10000);
        if (m.empty()) return;
        got[i].push_back(std::move(m));
      }
    });
  for (int s = 0; s < kSenders; ++s)
    threads.emplace_back([&, s] {
      auto ch = ipc::Channel::Open("many", true);
      if (!ch || !ch->Connect(false)) return;
      for (int k = 0; k < kPerSender; ++k) {
        // Sizes that need fragments (chunks of this size class run out under load).
        std::string m = "s" + std::to_string(s) + "#" + std::to_string(k) + ":" + std::string(50 + (k * 37) % 400, 'a' + s);
        if (!ch->Send(m.data(), m.size(), 10000)) return;
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kReceivers; ++i) {
    ASSERT_EQ(got[i].size(), static_cast<size_t>(kSenders * kPerSender)) << "receiver " << i;
    std::vector<int> next(kSenders, 0);
    for (const std::string& m : got[i]) {
      int s = m[1] - '0';
      ASSERT_TRUE(s >= 0 && s < kSenders) << m.substr(0, 20);
      std::string expect = "s" + std::to_string(s) + "#" + std::to_string(next[s]) + ":" +
                           std::string(50 + (next[s] * 37) % 400, 'a' + s);
      ASSERT_EQ(m, expect);
      ++next[s];
    }
  }
}

// The sender draws the message id, then a receiver joins, then the sender writes: the message
// was written while the receiver was connected, so it gets it. The draw is played by moving
// the channel's id counter past the sender's next id while the receiver joins.
TEST_F(ChannelTest, AMessageDrawnBeforeAReceiverJoinedButWrittenAfterReachesIt) {
  auto first = ipc::Channel::Open("draw", true);
  auto sender = ipc::Channel::Open("draw", true);
  ASSERT_TRUE(first && sender && first->Connect(true) && sender->Connect(false));
  auto counter = platform::SharedMemory::OpenExisting(
      platform::ObjectNamespace::kGlobal, L::ShmName(true, std::string(L::kMsgIdCounterPrefix) + "draw"), 4);
  ASSERT_TRUE(counter);
  std::atomic_ref<uint32_t> ids(*reinterpret_cast<uint32_t*>(counter->data()));
  struct Case {
    const char* what;
    size_t length;
  } cases[] = {{"one slot", 40}, {"fragments", 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.length > L::kSlotDataBytes) {
      // Take every chunk of the size class so that the message goes in fragments.
      auto store = ipc::ChunkStore::Open(true, L::ChunkSizeFor(c.length));
      ASSERT_TRUE(store);
      while (store->Allocate()) {
      }
    }
    const uint32_t drawn = ids.fetch_add(1);  // the sender's draw
    auto late = ipc::Channel::Open("draw", true);
    ASSERT_TRUE(late && late->Connect(true));  // joins after the draw
    ids.store(drawn);                          // the sender goes on with the id it drew
    std::string m = Pattern(7, c.length);
    ASSERT_TRUE(sender->Send(m.data(), m.size(), 1000));
    EXPECT_EQ(late->Recv(1000), m);
    EXPECT_EQ(first->Recv(1000), m);
  }
}

// A receiver whose process died no longer counts: a send with nobody else listening fails at
// once instead of filling the queue for the dead.
TEST_F(ChannelTest, AReceiverThatWasKilledStopsCountingAsConnected) {
  PeerProcess peer(RecvArgs("dead", "d", {"--timeout-ms", "60000"}));
  ASSERT_TRUE(Ready("d"));
  auto ch = ipc::Channel::Open("dead", true);
  ASSERT_TRUE(ch && ch->Connect(false));
  ASSERT_NE(ch->ConnectionMask(), 0u);
  ASSERT_TRUE(ch->Send("alive", 5, 1000));
  ::kill(peer.pid(), SIGKILL);
  ASSERT_TRUE(peer.Wait().has_value());
  EXPECT_FALSE(ch->Send("dead?", 5, 1000));
  EXPECT_EQ(ch->ConnectionMask(), 0u);
  // A new receiver takes the freed place and is reached.
  auto fresh = ipc::Channel::Open("dead", true);
  ASSERT_TRUE(fresh && fresh->Connect(true));
  EXPECT_EQ(fresh->receiver_bit(), 1u);
  ASSERT_TRUE(ch->Send("fresh", 5, 1000));
  EXPECT_EQ(fresh->Recv(1000), "fresh");
}

// Both ends killed, the sender in the middle of its sends: the channel's objects stay behind
// until the next run opens the channel, finds no live holder, starts from fresh objects and
// talks to a fresh peer; when that run ends nothing is left.
TEST_F(ChannelTest, AfterBothEndsAreKilledMidSendTheNextRunReclaimsAndTalksToAFreshPeer) {
  {
    PeerProcess receiver(RecvArgs("crash", "r", {"--timeout-ms", "60000", "--hold-until", File("never").string()}));
    ASSERT_TRUE(Ready("r"));
    PeerProcess sender({"channel-send", "--name", "crash", "--global", "1", "--ready", File("s.ready"), "--size", "300"});
    ASSERT_TRUE(Ready("s"));
    auto q = MapQueue("crash");
    ASSERT_TRUE(q);
    // The receiver reads nothing: the sender fills the queue and is sending when killed.
    ASSERT_TRUE(WaitUntil([&] { return WriteIndexOf(*q) >= 100; }));
    ::kill(sender.pid(), SIGKILL);
    ::kill(receiver.pid(), SIGKILL);
    ASSERT_TRUE(sender.Wait().has_value());
    ASSERT_TRUE(receiver.Wait().has_value());
  }
  ASSERT_TRUE(MapQueue("crash")) << "the killed run's queue should still be there";

  auto mine = ipc::Channel::Open("crash", true);
  ASSERT_TRUE(mine && mine->Connect(true));
  auto q = MapQueue("crash");
  ASSERT_TRUE(q);
  EXPECT_EQ(WriteIndexOf(*q), 0u) << "the queue was not made afresh";
  EXPECT_EQ(mine->receiver_bit(), 1u);
  PeerProcess fresh({"channel-send", "--name", "crash", "--global", "1", "--ready", File("f.ready"), "--count", "5",
                     "--size", "300"});
  for (int k = 0; k < 5; ++k) EXPECT_EQ(mine->Recv(5000).substr(0, 3), "m" + std::to_string(k) + ":");
  EXPECT_EQ(fresh.Wait(), 0);
  q.reset();
  mine.reset();
  EXPECT_FALSE(MapQueue("crash")) << "the last holder left the queue behind";
}

}  // namespace
