#include "base/hash.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <fstream>
#include <memory>
#include <vector>

#include "base/text.h"

namespace base {
namespace {

class Hasher {
 public:
  explicit Hasher(HashKind kind) : kind_(kind) {
    if (kind_ == HashKind::kCrc32) {
      crc_ = crc32(0L, Z_NULL, 0);
      return;
    }
    ctx_.reset(EVP_MD_CTX_new());
    const EVP_MD* md = kind == HashKind::kMd5 ? EVP_md5() : kind == HashKind::kSha1 ? EVP_sha1() : EVP_sha256();
    EVP_DigestInit_ex(ctx_.get(), md, nullptr);
  }
  void Update(const void* p, size_t n) {
    if (kind_ == HashKind::kCrc32) {
      const auto* b = static_cast<const Bytef*>(p);
      while (n > 0) {
        uInt chunk = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        crc_ = crc32(crc_, b, chunk);
        b += chunk;
        n -= chunk;
      }
      return;
    }
    EVP_DigestUpdate(ctx_.get(), p, n);
  }
  std::string Hex(bool upper) {
    if (kind_ == HashKind::kCrc32) {
      uint8_t b[4] = {uint8_t(crc_ >> 24), uint8_t(crc_ >> 16), uint8_t(crc_ >> 8), uint8_t(crc_)};
      return HexEncode(b, upper);
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &len);
    return HexEncode(std::span<const uint8_t>(out, len), upper);
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  HashKind kind_;
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  uLong crc_ = 0;
};

}  // namespace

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
