/*
 * Implements Hasher over a private State that holds whichever engine the kind needs: a zlib CRC32
 * value, an OpenSSL MD5_CTX, or an EVP context for SHA-1 and SHA-256. Update feeds bytes to that
 * engine and Hex finalises it. For CRC32 and MD5, SaveState writes the engine's state as
 * hexadecimal words. RestoreState reads it back, checked against a byte count, so the hash can
 * continue elsewhere. HashHex and HashFileHex each wrap one Hasher over a buffer or a file.
 */
#include "base/hash.h"

// MD5 goes through OpenSSL's MD5_CTX, whose fields are public, so that its state can be saved
// and restored; OpenSSL 3 marks that interface deprecated but keeps it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include "base/text.h"

namespace base {

// Only the member matching kind is set up and used; ctx stays null for CRC32 and MD5.
struct Hasher::State {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  HashKind kind;
  std::unique_ptr<EVP_MD_CTX, Free> ctx;  // SHA-1, SHA-256
  MD5_CTX md5{};
  uLong crc = 0;
};

Hasher::Hasher(HashKind kind) : state_(std::make_unique<State>()) {
  state_->kind = kind;
  if (kind == HashKind::kCrc32) {
    // crc32 with a null buffer returns the initial CRC value, which is zlib's way of starting a
    // checksum.
    state_->crc = crc32(0L, Z_NULL, 0);
    return;
  }
  if (kind == HashKind::kMd5) {
    MD5_Init(&state_->md5);
    return;
  }
  state_->ctx.reset(EVP_MD_CTX_new());
  EVP_DigestInit_ex(state_->ctx.get(), kind == HashKind::kSha1 ? EVP_sha1() : EVP_sha256(), nullptr);
}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(const void* p, size_t n) {
  if (state_->kind == HashKind::kCrc32) {
    const auto* b = static_cast<const Bytef*>(p);
    while (n > 0) {
      // zlib's crc32 takes a uInt length, so large sizes go in pieces of at most 2^30 bytes; for
      // example, 3 GiB takes three calls.
      uInt chunk = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
      state_->crc = crc32(state_->crc, b, chunk);
      b += chunk;
      n -= chunk;
    }
    return;
  }
  if (state_->kind == HashKind::kMd5) {
    MD5_Update(&state_->md5, p, n);
    return;
  }
  EVP_DigestUpdate(state_->ctx.get(), p, n);
}

std::string Hasher::Hex(bool upper) {
  if (state_->kind == HashKind::kCrc32) {
    const uLong c = state_->crc;
    // The CRC is emitted most significant byte first, so 0x1234ABCD gives "1234abcd" in lower
    // case.
    uint8_t b[4] = {uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
    return HexEncode(b, upper);
  }
  if (state_->kind == HashKind::kMd5) {
    unsigned char out[MD5_DIGEST_LENGTH];
    MD5_Final(out, &state_->md5);
    return HexEncode(std::span<const uint8_t>(out, sizeof out), upper);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_DigestFinal_ex reports the digest length, which is 20 bytes for SHA-1 and 32 for SHA-256.
  EVP_DigestFinal_ex(state_->ctx.get(), out, &len);
  return HexEncode(std::span<const uint8_t>(out, len), upper);
}

namespace {
// A saved state is its 32-bit words, each as 8 hexadecimal digits (most significant first).
// MD5: A B C D Nl Nh data[16] num; CRC32: the value.
std::string Words(std::span<const uint32_t> words) {
  std::string out;
  for (uint32_t w : words) {
    const uint8_t b[4] = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
    out += HexEncode(b);
  }
  return out;
}

std::optional<std::vector<uint32_t>> ParseWords(std::string_view text, size_t count) {
  // The text must be exactly count*8 characters; one CRC word needs 8 digits.
  if (text.size() != count * 8) return std::nullopt;
  std::vector<uint32_t> words;
  for (size_t i = 0; i < count; ++i) {
    uint32_t w = 0;
    for (char c : text.substr(i * 8, 8)) {
      // Only lower-case digits are accepted, matching what Words writes, so upper-case text is
      // rejected.
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (v < 0) return std::nullopt;
      w = (w << 4) | static_cast<uint32_t>(v);
    }
    words.push_back(w);
  }
  return words;
}

// The four chaining words A to D, the two bit-count words, the 16-word pending block and the
// pending count: 23 words, or 184 hex digits.
constexpr size_t kMd5Words = 4 + 2 + MD5_LBLOCK + 1;
}  // namespace

std::optional<std::string> Hasher::SaveState() const {
  if (state_->kind == HashKind::kCrc32) {
    const uint32_t crc = static_cast<uint32_t>(state_->crc);
    return Words({&crc, 1});
  }
  // SHA kinds live inside an opaque EVP context, so there is nothing to take out.
  if (state_->kind != HashKind::kMd5) return std::nullopt;
  const MD5_CTX& c = state_->md5;
  std::vector<uint32_t> w = {c.A, c.B, c.C, c.D, c.Nl, c.Nh};
  w.insert(w.end(), std::begin(c.data), std::end(c.data));
  w.push_back(c.num);
  return Words(w);
}

std::optional<Hasher> Hasher::RestoreState(HashKind kind, std::string_view state, int64_t bytes) {
  if (bytes < 0) return std::nullopt;
  if (kind == HashKind::kCrc32) {
    auto w = ParseWords(state, 1);
    if (!w) return std::nullopt;
    Hasher h(kind);
    h.state_->crc = (*w)[0];
    return h;
  }
  if (kind != HashKind::kMd5) return std::nullopt;
  auto w = ParseWords(state, kMd5Words);
  if (!w) return std::nullopt;
  const std::vector<uint32_t>& v = *w;
  // The bit count must be the byte count, and the pending block must hold its remainder.
  const uint64_t bits = (static_cast<uint64_t>(v[5]) << 32) | v[4];
  const uint32_t num = v.back();
  // For bytes = 100, this needs Nh:Nl = 800 and num = 100 % 64 = 36; any other state does not
  // belong after that many bytes.
  if (bits != static_cast<uint64_t>(bytes) * 8 || num != static_cast<uint64_t>(bytes) % MD5_CBLOCK) return std::nullopt;
  Hasher h(kind);
  MD5_CTX& c = h.state_->md5;
  // The saved fields overwrite the context MD5_Init just set up, so the hasher continues where the
  // saved one stopped.
  c.A = v[0], c.B = v[1], c.C = v[2], c.D = v[3], c.Nl = v[4], c.Nh = v[5];
  std::copy(v.begin() + 6, v.begin() + 6 + MD5_LBLOCK, std::begin(c.data));
  c.num = num;
  return h;
}

std::string HashHex(HashKind kind, std::string_view data, bool upper) {
  Hasher h(kind);
  h.Update(data.data(), data.size());
  return h.Hex(upper);
}

std::optional<std::string> HashFileHex(HashKind kind, const std::filesystem::path& file, bool upper) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  Hasher h(kind);
  std::vector<char> buf(1 << 20);
  // At end of file, read stops with a short block and sets the failure flags; gcount still reports
  // those bytes, so the tail is hashed before the loop ends.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) h.Update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  // Only bad() means a read error; the eof and fail of a normal end are expected.
  if (in.bad()) return std::nullopt;
  return h.Hex(upper);
}

}  // namespace base
