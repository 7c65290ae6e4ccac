/*
 * Implements XXTEA over little-endian 32-bit words. The plain text is packed into words with its
 * byte length appended as a last word, enciphered in place and unpacked. Deciphering reverses the
 * rounds and checks that the stored length fits the word count.
 */
#include "localdb/xxtea.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <vector>

namespace localdb {
namespace {

constexpr uint32_t kDelta = 0x9e3779b9;

uint32_t Mx(uint32_t sum, uint32_t y, uint32_t z, uint32_t p, uint32_t e, const std::array<uint32_t, 4>& k) {
  // The key word is picked by the low two bits of the position mixed with e, the round's selector
  // taken from sum.
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

void EncryptWords(std::vector<uint32_t>& v, const std::array<uint32_t, 4>& k) {
  const uint32_t n = static_cast<uint32_t>(v.size()) - 1;
  if (n < 1) return;
  uint32_t z = v[n], y, sum = 0, e;
  // The round count comes from the word count: 3 words (a 5-byte text plus its length) give 6 +
  // 52/3 = 23 rounds.
  uint32_t q = 6 + 52 / (n + 1);
  while (q-- > 0) {
    sum += kDelta;
    e = (sum >> 2) & 3;
    uint32_t p;
    for (p = 0; p < n; ++p) {
      y = v[p + 1];
      z = v[p] += Mx(sum, y, z, p, e, k);
    }
    y = v[0];
    z = v[n] += Mx(sum, y, z, p, e, k);
  }
}

void DecryptWords(std::vector<uint32_t>& v, const std::array<uint32_t, 4>& k) {
  const uint32_t n = static_cast<uint32_t>(v.size()) - 1;
  if (n < 1) return;
  uint32_t z, y = v[0], e;
  uint32_t q = 6 + 52 / (n + 1);
  // kDelta is odd, so stepping down from q * kDelta reaches zero only after exactly q rounds,
  // mirroring the encryption.
  uint32_t sum = q * kDelta;
  while (sum != 0) {
    e = (sum >> 2) & 3;
    uint32_t p;
    for (p = n; p > 0; --p) {
      z = v[p - 1];
      y = v[p] -= Mx(sum, y, z, p, e, k);
    }
    z = v[n];
    y = v[0] -= Mx(sum, y, z, p, e, k);
    sum -= kDelta;
  }
}

std::vector<uint32_t> ToWords(std::string_view bytes, bool with_length) {
  size_t n = (bytes.size() + 3) / 4;
  std::vector<uint32_t> out(with_length ? n + 1 : n, 0);
  for (size_t i = 0; i < bytes.size(); ++i)
    out[i >> 2] |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << ((i & 3) << 3);
  if (with_length) out[n] = static_cast<uint32_t>(bytes.size());
  return out;
}

std::string ToBytes(const std::vector<uint32_t>& words, size_t count) {
  std::string out(count, '\0');
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<char>((words[i >> 2] >> ((i & 3) << 3)) & 0xff);
  return out;
}

std::array<uint32_t, 4> KeyWords(std::string_view key) {
  std::string k(16, '\0');
  for (size_t i = 0; i < 16 && i < key.size(); ++i) k[i] = key[i];
  auto w = ToWords(k, false);
  return {w[0], w[1], w[2], w[3]};
}

}  // namespace

std::string XxteaEncrypt(std::string_view plain, std::string_view key) {
  if (plain.empty()) return {};
  auto v = ToWords(plain, true);
  EncryptWords(v, KeyWords(key));
  return ToBytes(v, v.size() * 4);
}

std::optional<std::string> XxteaDecrypt(std::string_view cipher, std::string_view key) {
  if (cipher.empty()) return std::string();
  // At least one data word plus the length word is needed, in whole words.
  if (cipher.size() % 4 != 0 || cipher.size() < 8) return std::nullopt;
  auto v = ToWords(cipher, false);
  DecryptWords(v, KeyWords(key));
  size_t n = v.size() * 4 - 4;
  uint32_t m = v.back();
  // The length must lie within the last data word: for 12 bytes, n = 8 and m must be 5 to 8.
  if (m > n || m + 3 < n) return std::nullopt;
  return ToBytes(v, m);
}

}  // namespace localdb
