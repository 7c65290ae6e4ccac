/*
 * Maps one chunk size's store from shared memory and keeps its free list: Allocate and Free edit
 * the list under a spin lock in the same memory, whose word holds the holder's process id. The
 * list is built lazily by InitIfNeeded, since a store whose header bytes are all zero counts as
 * unused. Senders take a chunk with Allocate, fill Message and set the reader mask with
 * SetReaders. Receivers clear their bits with Release, and whoever empties the mask returns the
 * chunk through Free.
 */
#include "ipc/chunk_store.h"

#include <chrono>
#include <string>

#include "ipc/channel_layout.h"
#include "ipc/shared_objects.h"
#include "platform/process.h"

namespace ipc {

using namespace layout;

namespace {
std::string StoreName(size_t chunk_size) { return std::string(kChunkStorePrefix) + std::to_string(chunk_size); }
}  // namespace

std::unique_ptr<ChunkStore> ChunkStore::Open(bool global, size_t chunk_size) {
  std::string name = StoreName(chunk_size);
  auto shm = OpenSharedMemory(global, name, ChunkStoreBytes(chunk_size));
  if (!shm) return nullptr;
  std::unique_ptr<ChunkStore> store(new ChunkStore());
  store->chunk_size_ = chunk_size;
  store->shm_ = std::move(shm);
  return store;
}

ChunkStore::~ChunkStore() = default;

platform::ObjectGroup::Members ChunkStore::AllStores(bool global) {
  // Names the store prefix, with no chunk size, as the group's shared-memory member.
  return {{}, {platform::SharedMemory::FileName(NamespaceOf(global), layout::ShmName(global, kChunkStorePrefix))}};
}

// The first 8 bytes of each chunk are the reader mask and padding, so a 1024-byte chunk carries at
// most 1016 message bytes.
size_t ChunkStore::capacity() const { return chunk_size_ - kChunkHeaderBytes; }

void ChunkStore::Lock() {
  auto lock = Word<uint32_t>(base(), kChunkLockOffset);
  const uint32_t me = static_cast<uint32_t>(platform::CurrentProcessId());
  std::chrono::steady_clock::time_point give_up{};
  // The first 32 attempts only spin, so a short hold by a live process is never taken over.
  for (int attempt = 0;; ++attempt) {
    uint32_t expected = 0;
    if (lock.compare_exchange_weak(expected, me, std::memory_order_acquire)) return;
    if (expected != 0 && attempt >= 32) {
      // A holder that died with the lock would stop every sender: take it over. So would a
      // word that never clears (any process that can write the store can set it to a live
      // pid): the lock guards a few instructions, so one held far longer is taken over too.
      const auto now = std::chrono::steady_clock::now();
      // The deadline starts at the first check after those 32 attempts and is not reset later.
      if (give_up == std::chrono::steady_clock::time_point{}) give_up = now + kLockTakeover;
      // The strong exchange still expects the holder that was observed, so if that holder has
      // already let go and another has taken the lock, the takeover fails.
      if ((platform::ProcessIsGone(static_cast<pid_t>(expected)) || now >= give_up) &&
          lock.compare_exchange_strong(expected, me, std::memory_order_acquire))
        return;
    }
    SpinPause(attempt);
  }
}

void ChunkStore::Unlock() { Word<uint32_t>(base(), kChunkLockOffset).store(0, std::memory_order_release); }

void ChunkStore::InitIfNeeded() {
  uint8_t* b = base();
  bool all_zero = true;
  // Bytes 0..33 cover the 32 links, the head and the initialised flag.
  for (size_t i = 0; i < 34; ++i) all_zero = all_zero && b[i] == 0;
  if (!all_zero) return;
  // Chunk i links to i+1, so chunk 31 links to 32 (kNoChunk), which ends the list.
  for (uint32_t i = 0; i < kChunkCount; ++i) b[i] = static_cast<uint8_t>(i + 1);
  b[kChunkHeadOffset] = 0;
  b[kChunkInitOffset] = 1;
}

std::optional<uint32_t> ChunkStore::Allocate() {
  Lock();
  InitIfNeeded();
  uint8_t* b = base();
  uint8_t head = b[kChunkHeadOffset];
  std::optional<uint32_t> out;
  if (head < kChunkCount) {
    // A link above 32 is read as the end of the list, so a damaged byte cannot move the head out
    // of range.
    b[kChunkHeadOffset] = b[head] <= kChunkCount ? b[head] : kNoChunk;
    out = head;
  }
  Unlock();
  return out;
}

void ChunkStore::Free(uint32_t index) {
  if (index >= kChunkCount) return;
  Lock();
  InitIfNeeded();
  uint8_t* b = base();
  // Pushes the chunk on the front of the list, so the next Allocate reuses it first.
  b[index] = b[kChunkHeadOffset];
  b[kChunkHeadOffset] = static_cast<uint8_t>(index);
  Unlock();
}

uint8_t* ChunkStore::Message(uint32_t index) const {
  // For example, chunk size 2048 and index 2 give offset 40 + 4096 + 8 = 4144.
  return base() + kChunksOffset + size_t{index} * chunk_size_ + kChunkHeaderBytes;
}

void ChunkStore::SetReaders(uint32_t index, uint32_t mask) {
  Word<uint32_t>(base(), kChunksOffset + size_t{index} * chunk_size_).store(mask, std::memory_order_release);
}

bool ChunkStore::Release(uint32_t index, uint32_t own_bit, uint32_t connected) {
  if (index >= kChunkCount) return false;
  auto mask = Word<uint32_t>(base(), kChunksOffset + size_t{index} * chunk_size_);
  uint32_t m = mask.load(std::memory_order_acquire);
  while (true) {
    // A zero mask means the chunk was already freed for this receiver.
    if (m == 0) return false;
    // Bits of disconnected receivers are dropped too, so a dead receiver cannot hold a chunk
    // forever. For example, mask 0b101, own 0b001 and connected 0b011 give 0, which frees the
    // chunk.
    uint32_t next = m & ~own_bit & connected;
    if (mask.compare_exchange_weak(m, next, std::memory_order_acq_rel)) {
      if (next == 0) Free(index);
      return (m & own_bit) != 0;
    }
  }
}

uint32_t ChunkStore::FreeCount() {
  Lock();
  uint8_t* b = base();
  uint32_t n = 0;
  if (b[kChunkInitOffset] == 0) {
    n = kChunkCount;
  } else {
    // The n <= 32 bound stops the walk on a list that loops.
    for (uint8_t i = b[kChunkHeadOffset]; i < kChunkCount && n <= kChunkCount; i = b[i]) ++n;
  }
  Unlock();
  return n;
}

}  // namespace ipc
