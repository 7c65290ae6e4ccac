// The shared-memory layout of a channel: object names, the queue with its slots, and the
// large-message store. Other programs map the same bytes, so offsets and sizes are fixed.
// All integers are little-endian; shared words are accessed only through std::atomic_ref.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ipc::layout {

// Object names of a channel N (see ChannelObjectNames below).
inline constexpr std::string_view kConnCounter = "__CA_CONN__";
inline constexpr std::string_view kMsgIdCounterPrefix = "__AC_CONN__";
inline constexpr std::string_view kQueuePrefix = "__QU_CONN__64__8__";
inline constexpr std::string_view kConnectWaiterPrefix = "__CC_CONN__";
inline constexpr std::string_view kWriterWaiterPrefix = "__WT_CONN__";
inline constexpr std::string_view kReaderWaiterPrefix = "__RD_CONN__";
inline constexpr std::string_view kChunkStorePrefix = "__CHUNK_INFO__";

// Shared memory gets the kernel-object prefix of its namespace.
inline std::string ShmName(bool global, std::string_view object) {
  return std::string(global ? "Global" : "Local") + "\\__IPC_SHM__" + std::string(object);
}

// Queue.
inline constexpr size_t kQueueBytes = 24832;
inline constexpr size_t kMaskOffset = 0;
inline constexpr size_t kWriteIndexOffset = 64;
inline constexpr size_t kEpochOffset = 128;
inline constexpr size_t kSlotsOffset = 192;
inline constexpr uint32_t kSlotCount = 256;
inline constexpr size_t kSlotBytes = 96;
static_assert(kSlotsOffset + kSlotCount * kSlotBytes + 64 == kQueueBytes);

// Slot.
inline constexpr size_t kSlotConnIdOffset = 0;
inline constexpr size_t kSlotMsgIdOffset = 4;
inline constexpr size_t kSlotRemainOffset = 8;
inline constexpr size_t kSlotFlagOffset = 12;  // 8-bit storage flag, 3 bytes unused
inline constexpr size_t kSlotDataOffset = 16;
inline constexpr size_t kSlotDataBytes = 64;
inline constexpr size_t kSlotReadStateOffset = 80;
inline constexpr size_t kSlotCommitOffset = 88;
inline constexpr size_t kSlotMessageBytes = 80;  // header and data, copied as ten 64-bit words

// Read state word: pending receivers, change counter, epoch.
inline constexpr uint64_t kPendingMask = 0xFFFFFFFFull;
inline constexpr int kCounterShift = 32;
inline constexpr uint64_t kCounterMask = 0xFFFFFFull;
inline constexpr int kEpochShift = 56;

inline uint32_t Pending(uint64_t rs) { return static_cast<uint32_t>(rs & kPendingMask); }
inline uint32_t Counter(uint64_t rs) { return static_cast<uint32_t>((rs >> kCounterShift) & kCounterMask); }
inline uint8_t EpochOf(uint64_t word) { return static_cast<uint8_t>(word >> kEpochShift); }
inline uint64_t MakeReadState(uint32_t pending, uint32_t counter, uint8_t epoch) {
  return uint64_t{pending} | (uint64_t{counter & kCounterMask} << kCounterShift) | (uint64_t{epoch} << kEpochShift);
}

// Commit word: NOT of the write index when readable; the write index of the lap that may
// write the slot next when free; 0 when never used.
inline uint64_t ReadableAt(uint32_t index) { return ~uint64_t{index}; }
inline uint64_t FreeFor(uint32_t index) { return uint64_t{index}; }
inline bool IsReadable(uint64_t commit) { return (commit >> 32) == 0xFFFFFFFFull; }
inline uint32_t IndexOf(uint64_t commit) { return IsReadable(commit) ? static_cast<uint32_t>(~commit) : static_cast<uint32_t>(commit); }

// Large-message store of chunk size S: free list links, head, initialised flag, spin lock,
// then 32 chunks; a chunk holds a reader mask, 4 unused bytes, then the message.
inline constexpr uint32_t kChunkCount = 32;
inline constexpr size_t kChunkHeadOffset = 32;
inline constexpr size_t kChunkInitOffset = 33;
inline constexpr size_t kChunkLockOffset = 36;
inline constexpr size_t kChunksOffset = 40;
inline constexpr size_t kChunkHeaderBytes = 8;
inline constexpr uint8_t kNoChunk = 32;
inline constexpr size_t ChunkSizeFor(size_t message_bytes) { return (message_bytes + 7) / 1024 * 1024 + 1024; }
inline constexpr size_t ChunkStoreBytes(size_t chunk_size) { return kChunksOffset + kChunkCount * chunk_size; }

// Largest message a channel carries; longer sends fail and longer announced sizes are errors.
inline constexpr size_t kMaxMessageBytes = 16u << 20;

template <class T>
inline std::atomic_ref<T> Word(uint8_t* base, size_t offset) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(base + offset));
}

}  // namespace ipc::layout
