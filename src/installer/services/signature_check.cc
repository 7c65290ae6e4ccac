/*
 * Reads and checks detached installer signature files with OpenSSL. ReadSignedInstaller splits the
 * three lines and validates the version and hex digest. It then rebuilds the signed bytes with
 * SignedInstallerMessage and passes them to VerifySignature, which accepts only an Ed25519 PEM
 * public key. CompareVersions uses the same dotted-decimal parser. Nothing is kept between calls.
 */
#include "installer/services/signature_check.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"

namespace installer {

bool VerifySignature(std::string_view content, std::string_view signature_base64, std::string_view public_key_pem) {
  const std::string_view signature_text = base::Trim(signature_base64, base::kWhitespace);
  if (signature_text.empty()) return false;
  const std::optional<std::string> signature = base::Base64Decode(signature_text);
  // Blank or undecodable Base64 is rejected before OpenSSL is used.
  if (!signature) return false;
  if (base::Trim(public_key_pem, base::kWhitespace).empty()) return false;

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), &BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  // Only Ed25519 keys are accepted; any other key type that parsed still gives false.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, so the digest type and engine are null and the whole message
  // goes to one EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                          reinterpret_cast<const unsigned char*>(content.data()), content.size()) == 1;
}

// Example: version 5.2 and digest d gives "kelvane-installer\nversion 5.2\nsha256 d\n".
std::string SignedInstallerMessage(std::string_view version, std::string_view sha256_hex) {
  std::string message = "kelvane-installer\nversion ";
  message.append(version);
  message += "\nsha256 ";
  message.append(sha256_hex);
  message += "\n";
  return message;
}

namespace {

// The numbers of a dotted decimal version; nullopt for anything else.
std::optional<std::vector<uint64_t>> VersionNumbers(std::string_view v) {
  // Empty text, or text longer than 64 characters, is rejected before any parsing.
  if (v.empty() || v.size() > 64) return std::nullopt;
  std::vector<uint64_t> numbers;
  size_t pos = 0;
  for (;;) {
    // find returns npos on the last part, and min clamps that to the end of v.
    const size_t dot = std::min(v.find('.', pos), v.size());
    const std::string_view part = v.substr(pos, dot - pos);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // Rejects empty parts ("5..2", ".5", "5."), signs, letters, and numbers too large for
    // uint64_t.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    numbers.push_back(n);
    if (dot == v.size()) return numbers;
    pos = dot + 1;
  }
}

// Requires the exact length and only 0-9 and a-f; upper-case digits fail.
bool IsLowerHex(std::string_view s, size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  const auto x = VersionNumbers(a), y = VersionNumbers(b);
  if (!x || !y) return std::nullopt;
  for (size_t i = 0; i < std::max(x->size(), y->size()); ++i) {
    const uint64_t p = i < x->size() ? (*x)[i] : 0, q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

std::optional<SignedInstaller> ReadSignedInstaller(std::string_view signature_file, std::string_view public_key_pem) {
  // Exactly the three lines, in order.
  const char* kKeys[] = {"version ", "sha256 ", "signature "};
  std::string_view values[3];
  std::string_view rest = signature_file;
  for (int i = 0; i < 3; ++i) {
    const size_t end = rest.find('\n');
    // Fewer than three newline-terminated lines fail, including a third line that lacks its LF.
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    // A CR before each LF is tolerated, so CRLF files parse too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view key = kKeys[i];
    // Keys must appear in the fixed order, each followed by one space; the values are validated
    // below.
    if (line.substr(0, key.size()) != key) return std::nullopt;
    values[i] = line.substr(key.size());
  }
  // Only whitespace may follow the third line.
  if (!base::Trim(rest, base::kWhitespace).empty()) return std::nullopt;
  SignedInstaller out{std::string(values[0]), std::string(values[1])};
  if (!VersionNumbers(out.version) || !IsLowerHex(out.sha256, 64)) return std::nullopt;
  // The signature covers the message rebuilt from the parsed values, so changing the version or
  // digest line makes verification fail.
  if (!VerifySignature(SignedInstallerMessage(out.version, out.sha256), values[2], public_key_pem)) return std::nullopt;
  return out;
}

}  // namespace installer
