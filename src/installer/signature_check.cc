/*
 * Checks a detached Ed25519 signature by trimming and Base64-decoding the signature text, parsing
 * the PEM public key through an OpenSSL memory BIO, and running one verify pass over the whole
 * content. Each failing step returns false at once.
 */
#include "installer/signature_check.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>
#include <string>

#include "base/text.h"

namespace installer {

bool VerifySignature(std::string_view content, std::string_view signature_base64, std::string_view public_key_pem) {
  const std::string_view signature_text = base::Trim(signature_base64, base::kWhitespace);
  if (signature_text.empty()) return false;
  const std::optional<std::string> signature = base::Base64Decode(signature_text);
  if (!signature) return false;
  if (base::Trim(public_key_pem, base::kWhitespace).empty()) return false;

  // The BIO reads the caller's key text in place, and each unique_ptr frees its object on every
  // return path.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), &BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  // Only Ed25519 keys pass; a valid key of any other type still gives false.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, so the digest argument stays null and the one-shot
  // EVP_DigestVerify below is used instead of update and final calls.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only a result of 1 counts; 0 (no match) and negative values (errors) both give false.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                          reinterpret_cast<const unsigned char*>(content.data()), content.size()) == 1;
}

}  // namespace installer
