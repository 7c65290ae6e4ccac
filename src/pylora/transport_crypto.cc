/*
 * Implements the transport cryptography with OpenSSL's EVP layer and zlib. A random 16-hex-digit
 * key is wrapped with the configured public key through RSA and cached once per process. The
 * AES-128 helpers use that key as both key and IV. Gzip reuses one deflate state per thread, while
 * Gunzip builds a fresh inflate state per call with a cap on output size. Failures come back as
 * nullopt, or, when making keys, as the fallback pair.
 */
#include "pylora/transport_crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "base/settings.h"
#include "base/text.h"

namespace pylora {

namespace {
// These deleters let unique_ptr free the OpenSSL objects on every early return below.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

PkeyPtr ReadKey(std::string_view pem, bool is_private) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  // A PEM that does not parse, or a failed BIO, yields an empty PkeyPtr; the memory BIO only
  // borrows pem's bytes and is freed before returning.
  EVP_PKEY* key = is_private ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                             : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return PkeyPtr(key);
}

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// One pass of EVP over `in` with the given cipher and no automatic padding.
std::optional<std::string> Crypt(const EVP_CIPHER* cipher, std::string_view key, std::string_view in, bool encrypt) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  // For ciphers that take an IV, the key bytes also serve as the IV; ECB reports an IV length of 0
  // and gets none.
  const unsigned char* iv = EVP_CIPHER_iv_length(cipher) > 0 ? Bytes(key) : nullptr;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, Bytes(key), iv, encrypt ? 1 : 0) != 1) return std::nullopt;
  // With padding off, input must be whole blocks or EVP_CipherFinal_ex fails; AesEncrypt pads
  // first and AesDecrypt passes whole blocks only.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(in.size() + 16, '\0');
  int n = 0, m = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, Bytes(in),
                       static_cast<int>(in.size())) != 1)
    return std::nullopt;
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1) return std::nullopt;
  out.resize(static_cast<size_t>(n + m));
  return out;
}
}  // namespace

std::optional<std::string> RsaEncrypt(std::string_view plain, std::string_view public_key_pem) {
  PkeyPtr key = ReadKey(public_key_pem, false);
  if (!key) return std::nullopt;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return std::nullopt;
  size_t len = 0;
  // The first call, with a null output, only sizes the buffer; the second call encrypts and may
  // lower len, hence the resize.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, Bytes(plain), plain.size()) != 1) return std::nullopt;
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, Bytes(plain), plain.size()) != 1)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::optional<std::string> RsaDecrypt(std::string_view cipher, std::string_view private_key_pem) {
  PkeyPtr key = ReadKey(private_key_pem, true);
  if (!key) return std::nullopt;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return std::nullopt;
  size_t len = 0;
  // Same two-call pattern: size first, then decrypt and trim to the real length.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, Bytes(cipher), cipher.size()) != 1) return std::nullopt;
  std::string out(len, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, Bytes(cipher), cipher.size()) !=
      1)
    return std::nullopt;
  out.resize(len);
  return out;
}

TransportKeys MakeTransportKeys(std::string_view public_key_pem, std::string_view fallback_key,
                                std::string_view fallback_wrapped) {
  // Starts as the fallback pair with fresh false, which is returned unchanged on any failure
  // below.
  TransportKeys keys{std::string(fallback_key), std::string(fallback_wrapped), false};
  unsigned char r[8];
  if (RAND_bytes(r, sizeof r) != 1) return keys;
  char hex[17];
  // The 8 random bytes become 16 upper-case hex characters, and those ASCII characters, not the
  // raw bytes, are the AES key.
  std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X%02X%02X%02X%02X", r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
  auto wrapped = RsaEncrypt(std::string_view(hex, 16), public_key_pem);
  if (!wrapped) return keys;
  std::string b64 = base::Base64Encode(*wrapped);
  // 172 is exactly the base64 length of 128 bytes (43 groups of 4 characters), so any other
  // wrapped size keeps the fallback pair.
  if (b64.size() != 172) return keys;
  return TransportKeys{std::string(hex, 16), std::move(b64), true};
}

const TransportKeys& ProcessTransportKeys() {
  namespace s = base::settings;
  // A function-local static is built on the first call, once even with concurrent callers, and
  // never rebuilt, so the whole process shares one key pair.
  static const TransportKeys keys = MakeTransportKeys(
      s::Get(s::kAnalyticsPublicKey), s::Get(s::kAnalyticsFallbackKey), s::Get(s::kAnalyticsFallbackWrappedKey));
  return keys;
}

std::optional<std::string> AesEncrypt(std::string_view plain, std::string_view key) {
  if (key.size() != 16) return std::nullopt;
  std::string padded(plain);
  // pad is always 1 to 16, and block-aligned text gains a whole block, e.g. 20 bytes get 12 bytes
  // of value 12, and 32 bytes get 16 bytes of value 16.
  size_t pad = 16 - plain.size() % 16;
  padded.append(pad, static_cast<char>(pad));
  return Crypt(EVP_aes_128_cbc(), key, padded, true);
}

std::optional<std::string> AesDecrypt(std::string_view cipher, std::string_view key) {
  if (key.size() != 16) return std::nullopt;
  // Only whole blocks go through CBC, e.g. 40 cipher bytes give 32 bytes in CBC and an 8-byte
  // tail.
  size_t whole = cipher.size() / 16 * 16;
  auto out = Crypt(EVP_aes_128_cbc(), key, cipher.substr(0, whole), false);
  if (!out) return std::nullopt;
  if (whole < cipher.size()) {
    std::string block(cipher.substr(whole));
    size_t keep = block.size();
    // The tail is zero-filled to one block and decrypted alone in ECB, and only its first `keep`
    // bytes are kept; no padding is removed in this case.
    block.resize(16, '\0');
    auto tail = Crypt(EVP_aes_128_ecb(), key, block, false);
    if (!tail) return std::nullopt;
    out->append(tail->substr(0, keep));
  } else if (!out->empty()) {
    auto pad = static_cast<unsigned char>(out->back());
    // Padding is stripped only if the last byte is 1 to 16, no longer than the output, and
    // repeated in each of the last pad bytes; otherwise the output is returned whole.
    bool valid = pad >= 1 && pad <= 16 && pad <= out->size();
    for (size_t i = 0; valid && i < pad; ++i)
      if (static_cast<unsigned char>((*out)[out->size() - 1 - i]) != pad) valid = false;
    if (valid) out->resize(out->size() - pad);
  }
  return out;
}

namespace {
// One deflate state per thread, reset between uses: setting one up allocates and clears a
// few hundred KiB, which would cost more than compressing an event.
class Deflater {
 public:
  // Window bits 15 + 16 make deflate write a gzip header and trailer; ok_ records whether setup
  // worked, so Compress refuses every call if it did not.
  Deflater() { ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::optional<std::string> Compress(std::string_view data) {
    // deflateReset clears the previous stream but keeps its allocated state.
    if (!ok_ || deflateReset(&zs_) != Z_OK) return std::nullopt;
    zs_.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[16384];
    int rc;
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      // Z_FINISH is passed each time, and the loop drains 16 KiB at a time until deflate reports
      // the stream end.
      rc = deflate(&zs_, Z_FINISH);
      if (rc == Z_STREAM_ERROR) return std::nullopt;
      out.append(buf, sizeof buf - zs_.avail_out);
    } while (rc != Z_STREAM_END);
    return out;
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
};
}  // namespace

std::optional<std::string> Gzip(std::string_view data) {
  // thread_local gives each thread its own Deflater, so no lock is needed, and the state is freed
  // when the thread exits.
  thread_local Deflater deflater;
  return deflater.Compress(data);
}

std::optional<std::string> Gunzip(std::string_view data, size_t max_output) {
  z_stream zs{};
  // Window bits 15 + 16 accept only a gzip wrapper.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    out.append(buf, sizeof buf - zs.avail_out);
    // Input used up, room left in buf and no stream end means no further progress is possible, so
    // truncated input stops here instead of looping forever.
    if (out.size() > max_output || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      // Too large, or the input ended before the stream did.
      inflateEnd(&zs);
      return std::nullopt;
    }
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

}  // namespace pylora
