// Signatures of newer installers. The detached signature file binds the installer's version to
// its bytes: three LF-terminated lines
//   version <dotted decimal version>
//   sha256 <SHA-256 of the file, 64 lower-case hex digits>
//   signature <Base64 of the Ed25519 signature of SignedInstallerMessage(version, sha256)>
// checked against a PEM public key (the "InstallerSigningPublicKey" setting). Pure; safe from
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace installer {

// True only when `signature_base64` (surrounding blanks allowed) is a valid signature of
// `content` under `public_key_pem`. An empty or bad key or bad text gives false.
bool VerifySignature(std::string_view content, std::string_view signature_base64, std::string_view public_key_pem);

// The bytes that are signed for an installer of `version` whose SHA-256 is `sha256_hex`.
std::string SignedInstallerMessage(std::string_view version, std::string_view sha256_hex);

struct SignedInstaller {
  std::string version;
  std::string sha256;  // lower-case hex
};
// The version and digest of a signature file whose signature verifies under the key; nullopt
// for a malformed file, a bad version or digest text, or a signature that does not verify.
std::optional<SignedInstaller> ReadSignedInstaller(std::string_view signature_file, std::string_view public_key_pem);

// Compares dotted decimal versions number by number ("5.10" > "5.9"; missing numbers count
// as 0, so "5.2" == "5.2.0.0"): <0, 0 or >0. nullopt when either is not such a version.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

}  // namespace installer
