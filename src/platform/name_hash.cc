/*
 * Computes FNV-1a over each byte, first XOR and then multiply, wrapping modulo 2^64, and formats
 * the result as sixteen zero-padded lower-case hex digits.
 */
#include "platform/name_hash.h"

#include <cstdio>

namespace platform {

uint64_t NameHash(std::string_view name) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string NameHashHex(std::string_view name) {
  // There are 17 bytes because snprintf also writes a terminating NUL, and only the 16 digits go
  // into the string.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(NameHash(name)));
  return std::string(hex, 16);
}

}  // namespace platform
