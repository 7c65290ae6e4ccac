// The cryptography and compression of the analytics frames: the per-process transport key
// and its RSA-wrapped form, AES-128-CBC with the key as its own IV, gzip, base64.
// Pure functions over OpenSSL and zlib, safe from any thread; ProcessTransportKeys is made
// once per process under a one-time guard.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pylora {

struct TransportKeys {
  std::string process_key;  // 16 ASCII characters: the AES key and IV
  std::string wrapped_key;  // base64 of the RSA (PKCS #1 v1.5) encryption of process_key
  bool fresh = false;       // false when the fallback pair is in use
};

// A new random key (16 upper-case hex digits) wrapped with `public_key_pem`; the fallback
// pair when the key cannot be made or its wrapped form is not 172 characters.
TransportKeys MakeTransportKeys(std::string_view public_key_pem, std::string_view fallback_key,
                                std::string_view fallback_wrapped);
// The process's keys, from the settings, made on first use.
const TransportKeys& ProcessTransportKeys();

// AES-128-CBC with IV = key, PKCS #7 padding. nullopt when the key is not 16 bytes.
std::optional<std::string> AesEncrypt(std::string_view plain, std::string_view key);
// Inverse of AesEncrypt. Whole blocks are decrypted in CBC; a trailing partial block is
// decrypted on its own (zero-filled, no chaining) and cut to its length. Valid padding is
// removed; anything else is returned as decrypted.
std::optional<std::string> AesDecrypt(std::string_view cipher, std::string_view key);

std::optional<std::string> Gzip(std::string_view data);
// nullopt on damaged data or when the output would pass `max_output` bytes. Bytes after the
// end of the gzip member are ignored.
std::optional<std::string> Gunzip(std::string_view data, size_t max_output = 16u << 20);


// RSA PKCS #1 v1.5 with a PEM "PUBLIC KEY" / "PRIVATE KEY" from memory.
std::optional<std::string> RsaEncrypt(std::string_view plain, std::string_view public_key_pem);
std::optional<std::string> RsaDecrypt(std::string_view cipher, std::string_view private_key_pem);

}  // namespace pylora
