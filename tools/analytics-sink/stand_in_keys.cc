/*
 * Produces the key set the services use and keeps it in "<state>/keys" as six files.
 * `EnsureStandInKeys` loads that folder when it exists. Otherwise `MakeKeys` generates the keys,
 * `WriteFile` writes each one into a private temporary folder, and the folder is renamed into
 * place. If the rename loses to another process, that process's keys are loaded instead.
 * `Settings` turns the non-private values into (setting name, value) pairs.
 */
#include "stand_in_keys.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/settings.h"
#include "base/text.h"
#include "platform/owned_files.h"
#include "pylora/transport_crypto.h"

namespace analytics_sink {
namespace fs = std::filesystem;

namespace {

// These six file names are shared by the writer in `EnsureStandInKeys` and the reader `Load`, so
// the two always agree on the layout.
constexpr const char* kSigningPrivate = "installer_signing_key.pem";
constexpr const char* kSigningPublic = "installer_signing_key.pub.pem";
constexpr const char* kAnalyticsPrivate = "analytics_private_key.pem";
constexpr const char* kAnalyticsPublic = "analytics_public_key.pem";
constexpr const char* kFallbackKey = "analytics_fallback_key.txt";
constexpr const char* kFallbackWrapped = "analytics_fallback_wrapped_key.txt";

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Writes the key into a memory BIO as PEM: the private half unencrypted (no cipher), or the public
// half as SubjectPublicKeyInfo. Any failure yields an empty string, which `MakeKeys` rejects
// further down.
std::string Pem(EVP_PKEY* key, bool private_half) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio) return {};
  int ok = private_half ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                        : PEM_write_bio_PUBKEY(bio.get(), key);
  if (ok != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::optional<StandInKeys> MakeKeys() {
  KeyPtr signing(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  // An Ed25519 key signs, and a 1024-bit RSA key carries the analytics public key that wraps the
  // fallback key.
  KeyPtr analytics(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)), &EVP_PKEY_free);
  if (!signing || !analytics) return std::nullopt;
  StandInKeys k;
  k.signing_private_pem = Pem(signing.get(), true);
  k.signing_public_pem = Pem(signing.get(), false);
  k.analytics_private_pem = Pem(analytics.get(), true);
  k.analytics_public_pem = Pem(analytics.get(), false);
  unsigned char r[8];
  if (RAND_bytes(r, sizeof r) != 1) return std::nullopt;
  char hex[17];
  // Eight random bytes become sixteen uppercase hex characters, for example bytes 0x0A 0xFF … give
  // "0AFF…"; `hex` holds 17 chars so snprintf has room for the terminator.
  std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X%02X%02X%02X%02X", r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
  k.fallback_key.assign(hex, 16);
  // The fallback key is passed to `RsaEncrypt` with the analytics public PEM, and the result is
  // stored in Base64; if encryption fails, no keys are returned.
  auto wrapped = pylora::RsaEncrypt(k.fallback_key, k.analytics_public_pem);
  if (!wrapped) return std::nullopt;
  k.fallback_wrapped_key = base::Base64Encode(*wrapped);
  // Every PEM must be non-empty, because `Pem` signals failure only by returning an empty string.
  for (const std::string* s : {&k.signing_private_pem, &k.signing_public_pem, &k.analytics_private_pem,
                               &k.analytics_public_pem}) {
    if (s->empty()) return std::nullopt;
  }
  return k;
}

// Returns true only if a descriptor was obtained, all text was written and fsync succeeded, so the
// content is on disk before the rename makes the folder visible.
bool WriteFile(const fs::path& path, const std::string& text, mode_t mode) {
  platform::UniqueFd fd = platform::CreateExclusive(path, mode);
  return fd.valid() && platform::WriteAll(fd.get(), text) && ::fsync(fd.get()) == 0;
}

std::optional<std::string> ReadFile(const fs::path& path) {
  platform::UniqueFd fd = platform::OpenRegularNoFollow(path);
  return fd.valid() ? platform::ReadAll(fd.get()) : std::nullopt;
}

// All six files must read back non-empty; the first missing or empty one makes the whole load
// fail.
std::optional<StandInKeys> Load(const fs::path& dir) {
  StandInKeys k;
  std::pair<const char*, std::string*> files[] = {
      {kSigningPrivate, &k.signing_private_pem}, {kSigningPublic, &k.signing_public_pem},
      {kAnalyticsPrivate, &k.analytics_private_pem}, {kAnalyticsPublic, &k.analytics_public_pem},
      {kFallbackKey, &k.fallback_key}, {kFallbackWrapped, &k.fallback_wrapped_key}};
  for (auto& [name, out] : files) {
    auto text = ReadFile(dir / name);
    if (!text || text->empty()) return std::nullopt;
    *out = std::move(*text);
  }
  return k;
}

}  // namespace

// Returns the four values the installer settings take, two public PEMs and the two fallback
// values; private PEMs are never included.
std::vector<std::pair<std::string, std::string>> StandInKeys::Settings() const {
  namespace s = base::settings;
  return {{std::string(s::kInstallerSigningPublicKey.name), signing_public_pem},
          {std::string(s::kAnalyticsPublicKey.name), analytics_public_pem},
          {std::string(s::kAnalyticsFallbackKey.name), fallback_key},
          {std::string(s::kAnalyticsFallbackWrappedKey.name), fallback_wrapped_key}};
}

std::optional<StandInKeys> EnsureStandInKeys(const fs::path& state_dir, std::string* error) {
  const fs::path dir = state_dir / "keys";
  std::error_code ec;
  // An existing folder is never regenerated; if it cannot be loaded, the caller gets an error
  // instead of new keys.
  if (fs::exists(dir, ec)) {
    if (auto keys = Load(dir)) return keys;
    if (error) *error = "the keys in " + dir.string() + " cannot be read";
    return std::nullopt;
  }
  fs::create_directories(state_dir, ec);
  auto fail = [&](const std::string& why) -> std::optional<StandInKeys> {
    if (error) *error = why;
    return std::nullopt;
  };
  // The temporary folder sits inside `state_dir`, so the later rename stays on one filesystem.
  std::optional<fs::path> fresh = platform::MakePrivateTempDir(state_dir, "keys.new-");
  if (!fresh) return fail("cannot make a folder in " + state_dir.string());
  std::optional<StandInKeys> keys = MakeKeys();
  // Private halves and the plain fallback key get mode 0600, while public halves and the wrapped
  // key get 0644.
  bool written = keys && WriteFile(*fresh / kSigningPrivate, keys->signing_private_pem, 0600) &&
                 WriteFile(*fresh / kSigningPublic, keys->signing_public_pem, 0644) &&
                 WriteFile(*fresh / kAnalyticsPrivate, keys->analytics_private_pem, 0600) &&
                 WriteFile(*fresh / kAnalyticsPublic, keys->analytics_public_pem, 0644) &&
                 WriteFile(*fresh / kFallbackKey, keys->fallback_key, 0600) &&
                 WriteFile(*fresh / kFallbackWrapped, keys->fallback_wrapped_key, 0644);
  // A rename onto an existing non-empty folder fails, so if another process has already put its
  // folder in place, `ec` is set here.
  if (written) fs::rename(*fresh, dir, ec);
  if (!written || ec) {
    // The half-built or losing folder is removed in both cases before trying the one now in place.
    fs::remove_all(*fresh, ec);
    // Another process may have won the race; its keys are as good as ours.
    if (auto theirs = Load(dir)) return theirs;
    // The message tells which step failed: writing or generating the keys, or putting the folder
    // in place.
    return fail(written ? "cannot put the keys in " + dir.string() : "cannot make the keys");
  }
  return keys;
}

}  // namespace analytics_sink
