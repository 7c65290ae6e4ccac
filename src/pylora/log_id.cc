/*
 * Builds version-4 GUID text from 16 random bytes taken from a per-thread batch of 1024. A counter
 * raised in forked children through RunInChildAfterFork makes a batch inherited across fork refill
 * before its next use.
 */
#include "pylora/log_id.h"

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>

#include "platform/process.h"

namespace pylora {
namespace {

std::atomic<uint64_t> g_fork_generation{0};

void CountFork() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomBatch {
  std::array<uint8_t, 1024> bytes{};
  // The batch starts fully used, so the first Take fills it.
  size_t used = bytes.size();
  uint64_t generation = 0;

  void Take(uint8_t* out, size_t n) {
    const uint64_t gen = g_fork_generation.load(std::memory_order_relaxed);
    // A refill happens when fewer than n bytes remain or a fork occurred since the last fill. One
    // fill covers 64 ids.
    if (used + n > bytes.size() || generation != gen) {
      if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // If OpenSSL fails, the batch is filled from std::random_device instead.
        std::random_device rd;
        for (auto& b : bytes) b = static_cast<uint8_t>(rd());
      }
      used = 0;
      generation = gen;
    }
    for (size_t i = 0; i < n; ++i) out[i] = bytes[used + i];
    used += n;
  }
};

}  // namespace

std::string NewLogId() {
  static std::once_flag fork_hook;
  std::call_once(fork_hook, [] { platform::RunInChildAfterFork(&CountFork); });
  thread_local RandomBatch batch;
  uint8_t b[16];
  batch.Take(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(36, '-');
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    // Dashes sit before bytes 4, 6, 8 and 10, giving 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;  // the dashes
    out[pos++] = kHex[b[i] >> 4];
    out[pos++] = kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace pylora
