#include "ipc/diag.h"
#include "ipc/channel.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "ipc/channel_layout.h"
#include "ipc/shared_objects.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "platform/shared_objects.h"

namespace ipc {

using namespace layout;

namespace {

}  // namespace

// What the channels of a process share: the connection counter that hands out connection
// ids, and the group of the large-message stores of each namespace. A process holds them
// while it has a channel open and leaves them with its last channel, so that the last process
// removes them. Every process of a sandbox uses the global counter, so ids never repeat
// between processes that meet on a channel; the local one serves only when the global one
// cannot be opened. The counter cannot start again while anyone holds an id from it.
class ProcessShare {
 public:
  static std::shared_ptr<ProcessShare> Get(bool global) {
    static std::mutex mu;
    static std::map<std::pair<std::string, bool>, std::weak_ptr<ProcessShare>> shares;
    std::lock_guard<std::mutex> lock(mu);
    auto& weak = shares[{platform::SandboxTag() + "." + std::to_string(platform::DesktopUserId()), global}];
    if (auto s = weak.lock()) return s;
    auto s = std::shared_ptr<ProcessShare>(new ProcessShare());
    s->stores_ = platform::ObjectGroup::Join(NamespaceOf(global), kChunkStorePrefix, ChunkStore::AllStores(global));
    if (!s->stores_) return nullptr;
    for (bool counter_global : {true, false}) {
      std::string file =
          platform::SharedMemory::FileName(NamespaceOf(counter_global), ShmName(counter_global, kConnCounter));
      auto group = platform::ObjectGroup::Join(NamespaceOf(counter_global), kConnCounter, {{file}, {}});
      if (!group) continue;
      auto shm = OpenSharedMemory(counter_global, kConnCounter, sizeof(uint32_t));
      if (!shm) continue;
      s->counter_group_ = std::move(group);
      s->counter_ = std::move(shm);
      break;
    }
    weak = s;
    return s;
  }
  ~ProcessShare() {
    counter_.reset();
    counter_group_.reset();
    stores_.reset();
  }

  uint32_t NextConnectionId() {
    if (!counter_) return 0x80000000u | static_cast<uint32_t>(platform::CurrentProcessId());
    return Word<uint32_t>(counter_->data(), 0).fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  ProcessShare() = default;
  std::unique_ptr<platform::ObjectGroup> stores_;
  std::unique_ptr<platform::ObjectGroup> counter_group_;
  std::unique_ptr<platform::SharedMemory> counter_;
};

namespace {

// The objects of channel `n`, as members of its group.
platform::ObjectGroup::Members ChannelMembers(bool global, const std::string& n) {
  auto ns = NamespaceOf(global);
  platform::ObjectGroup::Members m;
  m.files.push_back(platform::SharedMemory::FileName(ns, ShmName(global, std::string(kMsgIdCounterPrefix) + n)));
  m.files.push_back(platform::SharedMemory::FileName(ns, ShmName(global, std::string(kQueuePrefix) + n)));
  for (std::string_view prefix : {kConnectWaiterPrefix, kWriterWaiterPrefix, kReaderWaiterPrefix})
    Waiter::AddMembers(global, std::string(prefix) + n, &m);
  return m;
}

std::atomic_ref<uint32_t> Mask(uint8_t* q) { return Word<uint32_t>(q, kMaskOffset); }
std::atomic_ref<uint32_t> WriteIndex(uint8_t* q) { return Word<uint32_t>(q, kWriteIndexOffset); }
std::atomic_ref<uint64_t> EpochWord(uint8_t* q) { return Word<uint64_t>(q, kEpochOffset); }
std::atomic_ref<uint64_t> ReadState(uint8_t* slot) { return Word<uint64_t>(slot, kSlotReadStateOffset); }
std::atomic_ref<uint64_t> Commit(uint8_t* slot) { return Word<uint64_t>(slot, kSlotCommitOffset); }

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Signed distance from b to a on the 32-bit index circle.
int32_t Ahead(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

}  // namespace

struct Channel::Payload {
  uint32_t msg_id = 0;
  int32_t remain = 0;
  uint8_t flag = 0;
  uint8_t data[64] = {};
  size_t total = 0;
  ChunkStore* store = nullptr;
  uint32_t chunk = 0;
};

std::unique_ptr<Channel> Channel::Open(std::string_view name, bool global) {
  if (name.empty()) {
    DiagPrintf("fail open waiter: name is empty!\n");
    return nullptr;
  }
  std::string n(name);
  std::unique_ptr<Channel> ch(new Channel());
  ch->name_ = n;
  ch->global_ = global;
  ch->share_ = ProcessShare::Get(global);
  ch->group_ = platform::ObjectGroup::Join(NamespaceOf(global), n, ChannelMembers(global, n));
  if (!ch->share_ || !ch->group_) {
    DiagPrintf("fail CreateFileMapping/OpenFileMapping[%d]: %s\n", errno, n.c_str());
    return nullptr;
  }
  ch->msg_counter_ = OpenSharedMemory(global, std::string(kMsgIdCounterPrefix) + n, sizeof(uint32_t));
  ch->queue_ = OpenSharedMemory(global, std::string(kQueuePrefix) + n, kQueueBytes);
  ch->connect_waiter_ = Waiter::Open(global, std::string(kConnectWaiterPrefix) + n);
  ch->writer_waiter_ = Waiter::Open(global, std::string(kWriterWaiterPrefix) + n);
  ch->reader_waiter_ = Waiter::Open(global, std::string(kReaderWaiterPrefix) + n);
  if (!ch->msg_counter_ || !ch->queue_ || !ch->connect_waiter_ || !ch->writer_waiter_ || !ch->reader_waiter_)
    return nullptr;
  ch->conn_id_ = ch->share_->NextConnectionId();
  return ch;
}

Channel::~Channel() {
  if (queue_) Disconnect();
  stores_.clear();
  connect_waiter_.reset();
  writer_waiter_.reset();
  reader_waiter_.reset();
  queue_.reset();
  msg_counter_.reset();
  group_.reset();  // the last holder removes the channel's objects
  share_.reset();
}

uint8_t* Channel::SlotAt(uint32_t index) const { return q() + kSlotsOffset + size_t{index % kSlotCount} * kSlotBytes; }

uint32_t Channel::ConnectionMask() const { return Mask(q()).load(std::memory_order_acquire); }

ChunkStore* Channel::StoreFor(size_t chunk_size) {
  auto& s = stores_[chunk_size];
  if (!s) s = ChunkStore::Open(global_, chunk_size);
  return s.get();
}

unsigned Channel::BitIndex(uint32_t bit) { return static_cast<unsigned>(__builtin_ctz(bit)); }

// A receiver marks its bit in the channel's group for as long as it has it, before the bit
// appears in the mask, so a bit in the mask without a mark belongs to a process that died.
bool Channel::ClaimBit() {
  if (bit_ != 0) group_->Unmark(BitIndex(bit_));
  bit_ = 0;
  auto mask = Mask(q());
  uint32_t m = mask.load(std::memory_order_acquire);
  while (m != 0xFFFFFFFFu) {
    // The lowest free bit; one still marked belongs to a dropped receiver that has not yet
    // noticed, and is passed over.
    uint32_t free_bits = ~m;
    uint32_t bit = 0;
    while (free_bits != 0) {
      uint32_t b = free_bits & (~free_bits + 1);
      if (group_->Mark(BitIndex(b))) {
        bit = b;
        break;
      }
      free_bits &= ~b;
    }
    if (bit == 0) return false;
    if (mask.compare_exchange_strong(m, m | bit, std::memory_order_acq_rel)) {
      bit_ = bit;
      return true;
    }
    group_->Unmark(BitIndex(bit));
  }
  return false;
}

void Channel::ReapDeadReceivers() {
  uint8_t* qq = q();
  auto mask = Mask(qq);
  uint32_t m = mask.load(std::memory_order_acquire);
  uint32_t dead = 0;
  for (uint32_t rest = m & ~bit_; rest != 0; rest &= rest - 1) {
    uint32_t b = rest & (~rest + 1);
    if (!group_->MarkedByOther(BitIndex(b))) dead |= b;
  }
  if (dead == 0) return;
  uint32_t before = mask.fetch_and(~dead, std::memory_order_acq_rel);
  DiagPrintf("receiver gone: cc = %u, rem_cc = %u\n", before, before & dead);
  // The chunks still waiting for the dead are given up for them.
  uint32_t connected = before & ~dead;
  for (uint32_t k = 0; k < kSlotCount; ++k) {
    uint8_t* s = qq + kSlotsOffset + size_t{k} * kSlotBytes;
    uint64_t c = Commit(s).load(std::memory_order_acquire);
    if (!IsReadable(c) || (Pending(ReadState(s).load(std::memory_order_acquire)) & dead) == 0) continue;
    // Acquire loads keep the second look at the commit word after the reads it guards.
    uint32_t flag = Word<uint32_t>(s, kSlotFlagOffset).load(std::memory_order_acquire);
    int32_t remain = static_cast<int32_t>(Word<uint32_t>(s, kSlotRemainOffset).load(std::memory_order_acquire));
    uint32_t idx = Word<uint32_t>(s, kSlotDataOffset).load(std::memory_order_acquire);
    if ((flag & 0xFF) != 1 || remain <= 0 || Commit(s).load(std::memory_order_relaxed) != c ||
        static_cast<size_t>(remain) + 64 > kMaxMessageBytes)
      continue;
    if (ChunkStore* store = StoreFor(ChunkSizeFor(static_cast<size_t>(remain) + 64)))
      store->Release(idx, dead, connected);
  }
  writer_waiter_->WakeAll();
}

bool Channel::Connect(bool receiver) {
  interrupted_.store(false, std::memory_order_release);
  connect_waiter_->ClearQuit();
  writer_waiter_->ClearQuit();
  reader_waiter_->ClearQuit();
  if (!receiver) {
    if (receiver_) Disconnect();
    interrupted_.store(false, std::memory_order_release);
    connect_waiter_->ClearQuit();
    writer_waiter_->ClearQuit();
    reader_waiter_->ClearQuit();
    sender_ = true;
    return true;
  }
  if (receiver_) return true;
  ReapDeadReceivers();
  // Read the position before taking the bit: every slot that names our bit lies at or after it.
  uint32_t start = WriteIndex(q()).load(std::memory_order_acquire);
  uint32_t join = Word<uint32_t>(msg_counter_->data(), 0).load(std::memory_order_acquire);
  if (!ClaimBit()) return false;
  read_index_ = start;
  join_id_ = join;
  NoteMessagesBefore(start);
  reassembler_.Clear();
  receiver_ = true;
  connect_waiter_->WakeAll();
  return true;
}

void Channel::Drain() {
  SlotCopy s;
  for (int i = 0; i < 2 * static_cast<int>(kSlotCount); ++i) {
    PopResult r = Pop(&s);
    if (r == PopResult::kEmpty || r == PopResult::kLapped) break;
    if (r == PopResult::kGot && s.flag == 1 && s.remain + 64 > 0) {
      uint32_t idx = 0;
      std::memcpy(&idx, s.data, 4);
      if (ChunkStore* store = StoreFor(ChunkSizeFor(static_cast<size_t>(s.remain) + 64)))
        store->Release(idx, bit_, ConnectionMask());
    }
  }
}

void Channel::Disconnect() {
  if (receiver_) {
    // Read out what is still waiting for us, so that no slot or chunk keeps our bit.
    Drain();
    Mask(q()).fetch_and(~bit_, std::memory_order_acq_rel);
    Drain();
    group_->Unmark(BitIndex(bit_));
    receiver_ = false;
    bit_ = 0;
    reassembler_.Clear();
    writer_waiter_->WakeAll();
  }
  sender_ = false;
  connect_waiter_->Quit();
  writer_waiter_->Quit();
  reader_waiter_->Quit();
}

void Channel::Interrupt() {
  interrupted_.store(true, std::memory_order_release);
  reader_waiter_->Quit();
  writer_waiter_->Quit();
  connect_waiter_->Quit();
}

bool Channel::WaitForReceiver(uint32_t timeout_ms) {
  int64_t deadline = NowMs() + timeout_ms;
  while (ConnectionMask() == 0) {
    int64_t left = deadline - NowMs();
    if (left <= 0 || interrupted_.load(std::memory_order_acquire)) return false;
    connect_waiter_->Wait([this] { return ConnectionMask() != 0; }, static_cast<uint32_t>(left));
    if (connect_waiter_->quitting()) return ConnectionMask() != 0;
  }
  return true;
}

// ---- sending ---------------------------------------------------------------------------

bool Channel::SlotFree(uint32_t w, uint64_t commit, uint64_t rs, uint32_t mask, uint8_t epoch) const {
  if (commit == FreeFor(w)) return true;                    // every reader of the last lap is done
  if (commit == 0 && w < kSlotCount) return true;           // never written
  if (commit == ReadableAt(w - kSlotCount))                 // last lap's message is still there
    return (Pending(rs) & mask) == 0 || EpochOf(rs) != epoch;
  return false;  // a writer of an earlier lap has not finished (or died half-way)
}

bool Channel::WritableNow() const {
  uint8_t* qq = q();
  uint32_t m = Mask(qq).load(std::memory_order_acquire);
  if (m == 0) return true;
  uint32_t w = WriteIndex(qq).load(std::memory_order_acquire);
  uint8_t* s = SlotAt(w);
  return SlotFree(w, Commit(s).load(std::memory_order_acquire), ReadState(s).load(std::memory_order_acquire), m,
                  EpochOf(EpochWord(qq).load(std::memory_order_acquire)));
}

void Channel::WriteSlot(uint8_t* s, uint32_t w, uint32_t mask, const Payload& p) {
  auto commit = Commit(s);
  // Not readable by anyone while the slot changes.
  commit.store(FreeFor(w), std::memory_order_relaxed);
  auto rs = ReadState(s);
  uint64_t cur = rs.load(std::memory_order_relaxed);
  while (true) {
    uint8_t epoch = EpochOf(EpochWord(q()).load(std::memory_order_acquire));
    if (rs.compare_exchange_weak(cur, MakeReadState(mask, Counter(cur) + 1, epoch), std::memory_order_acq_rel))
      break;
  }
  // Every word goes out with release: a reader whose acquire load sees one of them also
  // sees the slot marked free above, and drops its copy.
  if (p.store) p.store->SetReaders(p.chunk, mask);
  Word<uint32_t>(s, kSlotConnIdOffset).store(conn_id_, std::memory_order_release);
  Word<uint32_t>(s, kSlotMsgIdOffset).store(p.msg_id, std::memory_order_release);
  Word<uint32_t>(s, kSlotRemainOffset).store(static_cast<uint32_t>(p.remain), std::memory_order_release);
  Word<uint32_t>(s, kSlotFlagOffset).store(p.flag, std::memory_order_release);
  for (size_t i = 0; i < 8; ++i) {
    uint64_t v;
    std::memcpy(&v, p.data + 8 * i, 8);
    Word<uint64_t>(s, kSlotDataOffset + 8 * i).store(v, std::memory_order_release);
  }
  commit.store(ReadableAt(w), std::memory_order_release);
}

Channel::PushResult Channel::TryPush(Payload& p, bool force, uint32_t force_index) {
  uint8_t* qq = q();
  auto windex = WriteIndex(qq);
  while (true) {
    uint32_t m = Mask(qq).load(std::memory_order_acquire);
    if (m == 0) return PushResult::kNoReceiver;
    uint32_t w = windex.load(std::memory_order_acquire);
    uint8_t* s = SlotAt(w);
    uint64_t c = Commit(s).load(std::memory_order_acquire);
    uint64_t rs = ReadState(s).load(std::memory_order_acquire);
    uint8_t epoch = EpochOf(EpochWord(qq).load(std::memory_order_acquire));
    bool forced = force && w == force_index;
    if (!forced && !SlotFree(w, c, rs, m, epoch)) return PushResult::kFull;
    // Claiming the index makes the slot ours alone for this lap.
    if (!windex.compare_exchange_strong(w, w + 1, std::memory_order_acq_rel)) {
      if (force) return PushResult::kFull;
      continue;
    }
    WriteSlot(s, w, m, p);
    return PushResult::kPushed;
  }
}

bool Channel::ForcePush(Payload& p) {
  DiagPrintf("force_push: msg_id = %zd, remain = %d, size = %zd\n", static_cast<ssize_t>(p.msg_id), p.remain,
               static_cast<ssize_t>(p.total));
  uint8_t* qq = q();
  EpochWord(qq).fetch_add(uint64_t{1} << kEpochShift, std::memory_order_acq_rel);
  for (int round = 0; round < 64; ++round) {
    uint32_t w = WriteIndex(qq).load(std::memory_order_acquire);
    uint8_t* s = SlotAt(w);
    uint64_t c = Commit(s).load(std::memory_order_acquire);
    uint64_t rs = ReadState(s).load(std::memory_order_acquire);
    uint32_t m = Mask(qq).load(std::memory_order_acquire);
    if (c == ReadableAt(w - kSlotCount)) {
      uint32_t behind = Pending(rs) & m;
      if (behind != 0) {
        uint32_t before = Mask(qq).fetch_and(~behind, std::memory_order_acq_rel);
        DiagPrintf("force_push: k = %u, cc = %u, rem_cc = %u\n", w % kSlotCount, before, before & behind);
        uint32_t flag = Word<uint32_t>(s, kSlotFlagOffset).load(std::memory_order_acquire);
        int32_t remain = static_cast<int32_t>(Word<uint32_t>(s, kSlotRemainOffset).load(std::memory_order_acquire));
        uint32_t idx = Word<uint32_t>(s, kSlotDataOffset).load(std::memory_order_acquire);
        // The chunk of that slot is given up for the receivers just dropped.
        if ((flag & 0xFF) == 1 && remain > 0 && Commit(s).load(std::memory_order_relaxed) == c &&
            static_cast<size_t>(remain) + 64 <= kMaxMessageBytes) {
          if (ChunkStore* store = StoreFor(ChunkSizeFor(static_cast<size_t>(remain) + 64)))
            store->Release(idx, behind, Mask(qq).load(std::memory_order_acquire));
        }
      }
    }
    switch (TryPush(p, true, w)) {
      case PushResult::kPushed:
        return true;
      case PushResult::kNoReceiver:
        return false;
      case PushResult::kFull:
        break;  // another sender took that slot first: look again
    }
  }
  return false;
}

bool Channel::Push(Payload& p, uint32_t timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  bool pushed = false;
  for (int attempt = 0;; ++attempt) {
    if (interrupted_.load(std::memory_order_acquire)) return false;
    PushResult r = TryPush(p, false, 0);
    if (r == PushResult::kPushed) {
      pushed = true;
      break;
    }
    if (r == PushResult::kNoReceiver) return false;
    if (timeout_ms == 0) break;
    if (attempt < 32) {
      SpinPause(attempt);
      continue;
    }
    int64_t left = deadline - NowMs();
    if (left <= 0) break;
    writer_waiter_->Wait([this] { return WritableNow(); }, static_cast<uint32_t>(left));
  }
  if (!pushed) pushed = ForcePush(p);
  if (pushed) reader_waiter_->WakeAll();
  return pushed;
}

bool Channel::Send(const void* bytes, size_t length, uint32_t timeout_ms) {
  if (!queue_ || length == 0 || length > kMaxMessageBytes) return false;
  ReapDeadReceivers();
  if (ConnectionMask() == 0) {
    DiagPrintf("fail: send, there is no receiver on this connection.\n");
    return false;
  }
  const uint8_t* src = static_cast<const uint8_t*>(bytes);
  Payload p;
  p.msg_id = Word<uint32_t>(msg_counter_->data(), 0).fetch_add(1, std::memory_order_acq_rel);
  p.total = length;
  if (length > kSlotDataBytes) {
    ChunkStore* store = StoreFor(ChunkSizeFor(length));
    if (store) {
      if (auto idx = store->Allocate()) {
        std::memcpy(store->Message(*idx), src, length);
        p.remain = static_cast<int32_t>(length - kSlotDataBytes);
        p.flag = 1;
        std::memcpy(p.data, &*idx, 4);
        p.store = store;
        p.chunk = *idx;
        if (Push(p, timeout_ms)) return true;
        store->Free(*idx);
        return false;
      }
    }
  }
  // Fragments of 64 bytes; the last one carries what is left (a negative remain).
  size_t off = 0;
  while (off < length) {
    size_t n = std::min(kSlotDataBytes, length - off);
    Payload f;
    f.msg_id = p.msg_id;
    f.total = length;
    f.remain = static_cast<int32_t>(length - off) - 64;
    std::memcpy(f.data, src + off, n);
    if (!Push(f, timeout_ms)) return false;
    off += n;
  }
  return true;
}

// ---- receiving -------------------------------------------------------------------------

bool Channel::ReadableNow() const {
  if (interrupted_.load(std::memory_order_acquire)) return true;
  uint8_t* s = SlotAt(read_index_);
  uint64_t c = Commit(s).load(std::memory_order_acquire);
  if (c == ReadableAt(read_index_) || c == FreeFor(read_index_ + kSlotCount)) return true;
  return Ahead(WriteIndex(q()).load(std::memory_order_acquire), read_index_) > static_cast<int32_t>(kSlotCount);
}

Channel::PopResult Channel::Pop(SlotCopy* out) {
  const uint32_t r = read_index_;
  uint8_t* s = SlotAt(r);
  auto commit = Commit(s);
  uint64_t c1 = commit.load(std::memory_order_acquire);
  if (c1 != ReadableAt(r)) {
    uint32_t w = WriteIndex(q()).load(std::memory_order_acquire);
    if (Ahead(w, r) > static_cast<int32_t>(kSlotCount)) return PopResult::kLapped;
    if (c1 == FreeFor(r + kSlotCount)) {  // read and freed by the others without us
      read_index_ = r + 1;
      return PopResult::kSkipped;
    }
    if (IsReadable(c1) && Ahead(IndexOf(c1), r) > 0) return PopResult::kLapped;
    if (!IsReadable(c1) && c1 != 0 && Ahead(IndexOf(c1), r) > static_cast<int32_t>(kSlotCount))
      return PopResult::kLapped;
    return PopResult::kEmpty;
  }
  uint64_t words[10];
  // Acquire loads pair with the writer's release stores: a word from a newer lap brings the
  // newer commit with it, which the check below then sees.
  for (size_t i = 0; i < 10; ++i) words[i] = Word<uint64_t>(s, 8 * i).load(std::memory_order_acquire);
  if (commit.load(std::memory_order_relaxed) != c1) return PopResult::kLapped;  // rewritten under us
  uint8_t raw[kSlotMessageBytes];
  std::memcpy(raw, words, sizeof raw);
  std::memcpy(&out->conn_id, raw + kSlotConnIdOffset, 4);
  std::memcpy(&out->msg_id, raw + kSlotMsgIdOffset, 4);
  std::memcpy(&out->remain, raw + kSlotRemainOffset, 4);
  out->flag = raw[kSlotFlagOffset];
  std::memcpy(out->data, raw + kSlotDataOffset, 64);
  read_index_ = r + 1;

  // Clear our bit, but only in this lap's read state; the last reader frees the slot.
  auto rs = ReadState(s);
  uint64_t cur = rs.load(std::memory_order_acquire);
  while (commit.load(std::memory_order_acquire) == c1 && (Pending(cur) & bit_) != 0) {
    uint64_t next = MakeReadState(Pending(cur) & ~bit_, Counter(cur) + 1, EpochOf(cur));
    if (rs.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) {
      if (Pending(next) == 0) {
        uint64_t expected = c1;
        commit.compare_exchange_strong(expected, FreeFor(r + kSlotCount), std::memory_order_acq_rel);
      }
      break;
    }
  }
  return PopResult::kGot;
}

// A message is whole for us when its first fragment lies at or after our first slot. Its id
// tells only when it was drawn: a sender may draw an id, then we join, then it pushes every
// fragment. So look at the slots just before our first one: a fragment of an id drawn before
// the join found there means we missed the start of that message.
void Channel::NoteMessagesBefore(uint32_t start) {
  started_before_join_.clear();
  join_unsure_ = false;
  uint8_t* qq = q();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  for (uint32_t k = start - kSlotCount; k != start; ++k) {
    if (start < kSlotCount && k >= start) continue;  // before the channel's first slot
    uint8_t* s = SlotAt(k);
    auto in_flight = [k](uint64_t c) { return c == FreeFor(k) || c == 0 || c == ReadableAt(k - kSlotCount); };
    // A writer that took index k before we read the write index may still be writing it.
    uint64_t c = Commit(s).load(std::memory_order_acquire);
    while (in_flight(c) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
      c = Commit(s).load(std::memory_order_acquire);
    }
    if (in_flight(c)) {
      if (c != 0) join_unsure_ = true;  // a writer that never finished: we cannot tell
      continue;
    }
    if (c != ReadableAt(k) && c != FreeFor(k + kSlotCount)) continue;  // already replaced
    uint32_t msg_id = Word<uint32_t>(s, kSlotMsgIdOffset).load(std::memory_order_acquire);
    uint32_t flag = Word<uint32_t>(s, kSlotFlagOffset).load(std::memory_order_acquire) & 0xFF;
    // A slot freed by its readers is written again once the index of the next lap is taken;
    // then what we read may be the new message, which began after us.
    if (Commit(s).load(std::memory_order_relaxed) != c) continue;
    if (c == FreeFor(k + kSlotCount) && Ahead(WriteIndex(qq).load(std::memory_order_acquire), k + kSlotCount) > 0)
      continue;
    if (flag == 0 && Ahead(join_id_, msg_id) > 0) started_before_join_.insert(msg_id);
  }
}

bool Channel::InJoinWindow(uint32_t msg_id) const {
  int32_t d = Ahead(msg_id, join_id_);
  if (d >= 0 || d <= -(1 << 20)) return false;  // drawn after we joined
  return join_unsure_ || started_before_join_.count(msg_id) != 0;
}

void Channel::Rejoin() {
  ++rejoins_;
  uint32_t start = WriteIndex(q()).load(std::memory_order_acquire);
  join_id_ = Word<uint32_t>(msg_counter_->data(), 0).load(std::memory_order_acquire);
  reassembler_.Clear();
  if ((ConnectionMask() & bit_) != 0) {
    // Still connected (overtaken after a force-push): read on from the oldest slot that may
    // still hold a message, so that our bit does not stay behind in skipped slots. What began
    // before the join is not ours to complete.
    uint32_t oldest = start - (kSlotCount - 1);
    read_index_ = Ahead(oldest, read_index_) > 0 ? oldest : read_index_ + 1;
    started_before_join_.clear();
    join_unsure_ = true;
    return;
  }
  if (!ClaimBit()) {
    receiver_ = false;
    bit_ = 0;
    return;
  }
  read_index_ = start;
  NoteMessagesBefore(start);
}

std::string Channel::Recv(uint32_t timeout_ms) {
  if (!receiver_ || !queue_) return {};
  const int64_t deadline = NowMs() + timeout_ms;
  SlotCopy s;
  int attempt = 0;
  while (receiver_) {
    if (interrupted_.load(std::memory_order_acquire)) return {};
    PopResult r = Pop(&s);
    if (r == PopResult::kLapped) {
      Rejoin();
      continue;
    }
    if (r == PopResult::kSkipped) continue;
    if (r == PopResult::kEmpty) {
      if (attempt < 32) {
        SpinPause(attempt++);
        continue;
      }
      // Given up by a sender (taken for dead, or behind): join again before waiting.
      if ((ConnectionMask() & bit_) == 0) {
        Rejoin();
        continue;
      }
      int64_t left = deadline - NowMs();
      if (left <= 0) return {};
      reader_waiter_->Wait([this] { return ReadableNow(); }, static_cast<uint32_t>(left));
      attempt = 0;
      continue;
    }
    writer_waiter_->WakeAll();
    const int64_t size = int64_t{s.remain} + 64;
    if (s.flag == 1) {
      uint32_t idx = 0;
      std::memcpy(&idx, s.data, 4);
      if (s.remain <= 0 || static_cast<uint64_t>(size) > kMaxMessageBytes) {
        DiagPrintf("fail: recv, r_size = %d\n", static_cast<int>(size));
        return {};
      }
      ChunkStore* store = idx < kChunkCount ? StoreFor(ChunkSizeFor(static_cast<size_t>(size))) : nullptr;
      if (!store) {
        DiagPrintf("fail: shm::handle for large message. msg_id: %zd, buf_id: %zd, size: %zd\n",
                     static_cast<ssize_t>(s.msg_id), static_cast<ssize_t>(idx), static_cast<ssize_t>(size));
        continue;
      }
      if (s.conn_id == conn_id_) {
        store->Release(idx, bit_, ConnectionMask());
        continue;
      }
      std::string message(reinterpret_cast<const char*>(store->Message(idx)), static_cast<size_t>(size));
      // Our bit kept the chunk for us; if it was gone, the bytes may belong to someone else.
      if (store->Release(idx, bit_, ConnectionMask())) return message;
      continue;
    }
    if (s.conn_id == conn_id_) continue;
    if (InJoinWindow(s.msg_id)) continue;  // began before we joined: we cannot have all of it
    std::string message;
    switch (reassembler_.Add(s.msg_id, s.remain, s.data, &message)) {
      case Reassembler::Outcome::kComplete:
        return message;
      case Reassembler::Outcome::kBadSize:
        DiagPrintf("fail: recv, r_size = %d\n", static_cast<int>(size));
        return {};
      case Reassembler::Outcome::kIncomplete:
      case Reassembler::Outcome::kInconsistent:
        break;
    }
  }
  return {};
}

}  // namespace ipc
