// The large-message store of one chunk size: 32 chunks in shared memory, shared by every
// channel of the namespace, with a free list under a spin lock. A sender copies a long
// message into one chunk and queues only the chunk's index; each receiver clears its bit
// from the chunk's reader mask, and the last one returns the chunk to the free list.
// The stores of a namespace live as long as some channel of it is open: every channel holds
// the group AllStores names. Safe from any thread and process; an instance is not copyable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/shared_memory.h"
#include "platform/shared_objects.h"

namespace ipc {

class ChunkStore {
 public:
  // Opens (creating) the store for `chunk_size`; nullptr on failure.
  static std::unique_ptr<ChunkStore> Open(bool global, size_t chunk_size);
  ~ChunkStore();
  // Every store of the namespace, as members of the group that channels hold.
  static platform::ObjectGroup::Members AllStores(bool global);
  // How long Lock waits for a holder that is still alive before taking the lock over.
  static constexpr std::chrono::milliseconds kLockTakeover{2000};
  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;

  size_t chunk_size() const { return chunk_size_; }
  // Room for the message in a chunk.
  size_t capacity() const;

  // Takes a free chunk; nullopt when all are in use.
  std::optional<uint32_t> Allocate();
  void Free(uint32_t index);
  uint8_t* Message(uint32_t index) const;
  void SetReaders(uint32_t index, uint32_t mask);
  // Clears `own_bit` and every bit not in `connected` from the reader mask; the last reader
  // frees the chunk. Returns whether own_bit was still set (false: the chunk was given up for
  // this receiver, and its bytes may already belong to another message).
  bool Release(uint32_t index, uint32_t own_bit, uint32_t connected);
  // Chunks currently on the free list (32 for an unused store).
  uint32_t FreeCount();

 private:
  ChunkStore() = default;
  void Lock();
  void Unlock();
  void InitIfNeeded();
  uint8_t* base() const { return shm_->data(); }

  size_t chunk_size_ = 0;
  std::unique_ptr<platform::SharedMemory> shm_;
};

}  // namespace ipc
