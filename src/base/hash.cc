#include "base/hash.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <fstream>
#include <memory>
#include <vector>

#include "base/text.h"

namespace base {

struct Hasher::State {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  HashKind kind;
  std::unique_ptr<EVP_MD_CTX, Free> ctx;
  uLong crc = 0;
};

Hasher::Hasher(HashKind kind) : state_(std::make_unique<State>()) {
  state_->kind = kind;
  if (kind == HashKind::kCrc32) {
    state_->crc = crc32(0L, Z_NULL, 0);
    return;
  }
  state_->ctx.reset(EVP_MD_CTX_new());
  const EVP_MD* md = kind == HashKind::kMd5 ? EVP_md5() : kind == HashKind::kSha1 ? EVP_sha1() : EVP_sha256();
  EVP_DigestInit_ex(state_->ctx.get(), md, nullptr);
}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(const void* p, size_t n) {
  if (state_->kind == HashKind::kCrc32) {
    const auto* b = static_cast<const Bytef*>(p);
    while (n > 0) {
      uInt chunk = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
      state_->crc = crc32(state_->crc, b, chunk);
      b += chunk;
      n -= chunk;
    }
    return;
  }
  EVP_DigestUpdate(state_->ctx.get(), p, n);
}

std::string Hasher::Hex(bool upper) {
  if (state_->kind == HashKind::kCrc32) {
    const uLong c = state_->crc;
    uint8_t b[4] = {uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
    return HexEncode(b, upper);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), out, &len);
  return HexEncode(std::span<const uint8_t>(out, len), upper);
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
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) h.Update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return h.Hex(upper);
}

}  // namespace base
