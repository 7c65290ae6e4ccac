/*
 * Rebuilds messages from 64-byte slots, keeping one partly filled buffer per message id and the
 * sum of their sizes in pending_bytes_. Add starts an entry for an id it does not hold, fills it
 * slot by slot and moves it out on the last one; Prune makes room before each new entry, and Erase
 * removes entries while keeping pending_bytes_ in step.
 */
#include "ipc/reassembler.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "ipc/channel_layout.h"

namespace ipc {

namespace {
// Takes the shorter way round the 32-bit ring, so ids that wrapped still count as near: a=1,
// b=0xFFFFFFFF gives d=2, and 0-d is near 2^32, so the result is 2.
uint32_t Distance(uint32_t a, uint32_t b) {
  uint32_t d = a - b;
  return std::min(d, static_cast<uint32_t>(0u - d));
}
}  // namespace

void Reassembler::Erase(std::unordered_map<uint32_t, Entry>::iterator it) {
  pending_bytes_ -= it->second.buffer.size();
  entries_.erase(it);
}

// Called before the new entry is inserted; incoming_bytes is that entry's size, so the byte limit
// already counts it.
void Reassembler::Prune(uint32_t current_id, size_t incoming_bytes) {
  if (entries_.size() > kMaxPending) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      // The successor is taken before Erase, because erasing invalidates it.
      auto next = std::next(it);
      if (Distance(it->first, current_id) >= kStaleDistance) Erase(it);
      it = next;
    }
  }
  // Still too many, or too many bytes held for unfinished messages: drop the farthest first.
  while (!entries_.empty() && (entries_.size() > kMaxPending || pending_bytes_ + incoming_bytes > kMaxPendingBytes)) {
    auto far = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (Distance(it->first, current_id) > Distance(far->first, current_id)) far = it;
    Erase(far);
  }
}

Reassembler::Outcome Reassembler::Add(uint32_t msg_id, int32_t remain, const uint8_t* data64, std::string* message) {
  // Widened to 64 bits so a remain near the int32 maximum cannot overflow. A 150-byte message
  // comes as remain 86, 22, -42, giving sizes 150, 86, 22: each is what the message still lacks.
  const int64_t size = int64_t{remain} + 64;
  if (remain == -64 || size < 0 || static_cast<uint64_t>(size) > layout::kMaxMessageBytes) return Outcome::kBadSize;
  auto it = entries_.find(msg_id);
  if (it == entries_.end()) {
    if (size <= 64) {
      message->assign(reinterpret_cast<const char*>(data64), static_cast<size_t>(size));
      return Outcome::kComplete;
    }
    Prune(msg_id, static_cast<size_t>(size));
    Entry e;
    e.buffer.resize(static_cast<size_t>(size));
    std::memcpy(e.buffer.data(), data64, 64);
    e.filled = 64;
    pending_bytes_ += e.buffer.size();
    entries_.emplace(msg_id, std::move(e));
    return Outcome::kIncomplete;
  }
  Entry& e = it->second;
  // The slot must announce exactly the bytes that the message still lacks.
  if (e.buffer.size() - e.filled != static_cast<size_t>(size)) {
    Erase(it);
    return Outcome::kInconsistent;
  }
  size_t n = remain > 0 ? 64 : static_cast<size_t>(size);
  std::memcpy(e.buffer.data() + e.filled, data64, n);
  e.filled += n;
  if (remain > 0) return Outcome::kIncomplete;
  // Read before the move, after which the buffer's size is unspecified.
  pending_bytes_ -= e.buffer.size();
  *message = std::move(e.buffer);
  entries_.erase(it);
  return Outcome::kComplete;
}

}  // namespace ipc
