// Puts fragmented channel messages back together. A message longer than 64 bytes travels as
// slots of 64 bytes tagged with its message id and "remain" (bytes after this slot's first
// 64); slots of several messages may interleave. Every slot is outside input: sizes and
// orders that do not add up drop the message and never overrun a buffer.
// Not thread-safe: one per receiving connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace ipc {

class Reassembler {
 public:
  enum class Outcome {
    kComplete,    // *message holds a whole message
    kIncomplete,  // kept for later slots
    kBadSize,     // remain of -64, a negative size, or over the size limit
    kInconsistent // did not fit the message it continues; that message is dropped
  };

  // Adds one slot's 64 data bytes.
  Outcome Add(uint32_t msg_id, int32_t remain, const uint8_t* data64, std::string* message);
  void Clear() { entries_.clear(); pending_bytes_ = 0; }
  size_t pending() const { return entries_.size(); }

  static constexpr size_t kMaxPending = 1024;
  static constexpr uint32_t kStaleDistance = 8193;
  static constexpr size_t kMaxPendingBytes = 64u << 20;

 private:
  struct Entry {
    std::string buffer;
    size_t filled = 0;
  };
  void Prune(uint32_t current_id, size_t incoming_bytes);
  void Erase(std::unordered_map<uint32_t, Entry>::iterator it);

  std::unordered_map<uint32_t, Entry> entries_;
  size_t pending_bytes_ = 0;
};

}  // namespace ipc
