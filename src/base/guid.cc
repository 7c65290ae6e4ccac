/*
 * Makes a version-4 GUID string from 16 random bytes, taken from OpenSSL or, when that fails, from
 * std::random_device. The version and variant bits are forced, and the bytes are printed as
 * upper-case hex in 8-4-4-4-12 groups.
 */
#include "base/guid.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <random>

namespace base {

std::string NewGuid(bool with_braces) {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<uint8_t>(rd());
  }
  // Keeps the low nibble and sets the high one to 4, so 0xA7 becomes 0x47.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string s = fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                              b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                              b[14], b[15]);
  return with_braces ? "{" + s + "}" : s;
}

}  // namespace base
