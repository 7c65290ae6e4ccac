// Queue slots as another process may leave them: (message id, remain, 64 data bytes) in any
// order. The reassembler must never overrun nor hand out more than a message announced.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ipc/reassembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ipc::Reassembler r;
  // Each record: 1 byte id (few ids, so that messages collide), 4 bytes remain, 8 data bytes.
  constexpr size_t kRecord = 13;
  for (size_t off = 0; off + kRecord <= size; off += kRecord) {
    uint32_t id = data[off] % 8;
    int32_t remain;
    std::memcpy(&remain, data + off + 1, 4);
    // Keep sizes small enough to build messages within one input.
    if (remain > 4096) remain = remain % 4096;
    uint8_t slot[64];
    for (size_t i = 0; i < 64; ++i) slot[i] = data[off + 5 + i % 8];
    std::string message;
    if (r.Add(id, remain, slot, &message) == ipc::Reassembler::Outcome::kComplete && message.size() > 4096 + 64)
      __builtin_trap();
  }
  return 0;
}
