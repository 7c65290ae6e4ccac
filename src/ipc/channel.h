// A named shared-memory channel between processes: any number of senders, up to 32
// receivers, and every message goes to every receiver connected when it is written
// (broadcast). Messages of up to 64 bytes travel in one queue slot, longer ones in a chunk of
// the large-message store or, when none is free, as 64-byte fragments. A sender that finds
// the queue full waits up to its time-out and then force-pushes: receivers that have not
// read the oldest slot are dropped from the channel. A receiver that finds itself dropped or
// overtaken joins again at the current position (see rejoins()). A receiver whose process
// died stops counting as connected: the next sender or joiner gives up its bit.
// The channel's objects belong to a group (see platform::ObjectGroup): the last process to
// close the channel removes them, and one that opens it after every user was killed starts
// from fresh objects.
// A Channel object is used by one thread at a time; Interrupt may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "ipc/chunk_store.h"
#include "ipc/reassembler.h"
#include "ipc/waiter.h"
#include "platform/shared_memory.h"
#include "platform/shared_objects.h"

namespace ipc {

class ProcessShare;

class Channel {
 public:
  // Opens (creating when missing) the objects of channel `name` in the global or the local
  // namespace and takes a connection id. nullptr on failure (the reason is on stderr).
  static std::unique_ptr<Channel> Open(std::string_view name, bool global);
  // Disconnects; the last process to leave the channel removes its objects.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // As sender: marks the connection as sending (a receiver disconnects first). As receiver:
  // claims a receiver bit and starts reading at the current write position; false when 32
  // receivers are connected.
  bool Connect(bool receiver);
  // Gives up the receiver bit (unread messages are released) and ends this process's waits.
  void Disconnect();

  // Sends `length` bytes (1 .. kMaxMessageBytes). False when no receiver is connected, the
  // connection was interrupted, or every receiver was dropped by a force-push. With
  // timeout_ms 0 a full queue is force-pushed at once.
  bool Send(const void* bytes, size_t length, uint32_t timeout_ms);
  // The next whole message from another connection, or "" when none came within timeout_ms
  // (or on interruption, or on a slot with an impossible size).
  std::string Recv(uint32_t timeout_ms);
  // Makes a Send or Recv that waits return now, and later ones return at once.
  void Interrupt();

  // Waits until at least one receiver is connected.
  bool WaitForReceiver(uint32_t timeout_ms);

  const std::string& name() const { return name_; }
  bool global() const { return global_; }
  uint32_t connection_id() const { return conn_id_; }
  bool is_receiver() const { return receiver_; }
  uint32_t receiver_bit() const { return bit_; }
  uint32_t ConnectionMask() const;
  // Times this receiver found it had been dropped or overtaken and joined again.
  uint32_t rejoins() const { return rejoins_; }

 private:
  struct Payload;
  enum class PushResult { kPushed, kFull, kNoReceiver };
  enum class PopResult { kGot, kEmpty, kSkipped, kLapped };
  struct SlotCopy {
    uint32_t conn_id;
    uint32_t msg_id;
    int32_t remain;
    uint8_t flag;
    uint8_t data[64];
  };

  Channel() = default;
  uint8_t* q() const { return queue_->data(); }
  uint8_t* SlotAt(uint32_t index) const;
  bool SlotFree(uint32_t w, uint64_t commit, uint64_t read_state, uint32_t mask, uint8_t epoch) const;
  bool WritableNow() const;
  bool ReadableNow() const;
  bool ClaimBit();
  bool Push(Payload& p, uint32_t timeout_ms);
  PushResult TryPush(Payload& p, bool force, uint32_t force_index);
  bool ForcePush(Payload& p);
  void WriteSlot(uint8_t* slot, uint32_t w, uint32_t mask, const Payload& p);
  PopResult Pop(SlotCopy* out);
  void Rejoin();
  void NoteMessagesBefore(uint32_t start);
  void ReapDeadReceivers();
  static unsigned BitIndex(uint32_t bit);
  void Drain();
  bool InJoinWindow(uint32_t msg_id) const;
  ChunkStore* StoreFor(size_t chunk_size);

  std::string name_;
  bool global_ = false;
  std::shared_ptr<ProcessShare> share_;
  std::unique_ptr<platform::ObjectGroup> group_;
  std::unique_ptr<platform::SharedMemory> msg_counter_;
  std::unique_ptr<platform::SharedMemory> queue_;
  std::unique_ptr<Waiter> connect_waiter_;
  std::unique_ptr<Waiter> writer_waiter_;
  std::unique_ptr<Waiter> reader_waiter_;
  std::map<size_t, std::unique_ptr<ChunkStore>> stores_;

  uint32_t conn_id_ = 0;
  bool sender_ = false;
  bool receiver_ = false;
  uint32_t bit_ = 0;
  uint32_t read_index_ = 0;
  uint32_t join_id_ = 0;
  // Ids (drawn before we joined) of fragmented messages that had fragments written before
  // our first slot: we cannot have all of them. With join_unsure_, every id drawn before the
  // join counts as such.
  std::set<uint32_t> started_before_join_;
  bool join_unsure_ = false;
  uint32_t rejoins_ = 0;
  Reassembler reassembler_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace ipc
