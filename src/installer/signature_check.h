// Detached signatures of downloaded programs: an Ed25519 signature over the whole file,
// kept as Base64 text, checked against a PEM public key (the "InstallerSigningPublicKey"
// setting for newer installers). Pure; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace installer {

// True only when `signature_base64` (surrounding blanks allowed) is a valid signature of
// the file's bytes under `public_key_pem`. A missing file, bad key or bad text gives false.
bool VerifyFileSignature(const std::filesystem::path& file, std::string_view signature_base64,
                         std::string_view public_key_pem);

}  // namespace installer
