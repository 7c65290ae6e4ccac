// Detached signatures of downloaded programs: an Ed25519 signature over the whole file,
// kept as Base64 text, checked against a PEM public key (the "InstallerSigningPublicKey"
// setting for newer installers). Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace installer {

// True only when `signature_base64` (surrounding blanks allowed) is a valid signature of
// `content` under `public_key_pem`. An empty or bad key or bad text gives false.
bool VerifySignature(std::string_view content, std::string_view signature_base64, std::string_view public_key_pem);

}  // namespace installer
