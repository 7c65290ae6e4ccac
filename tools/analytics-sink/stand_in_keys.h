// The key pairs of the services stand-in. None of them ships with the sources: they are made
// on first start in the stand-in's state folder ("<state>/keys", secrets owner-only) and
// reused afterwards; the public halves are what the demo, tests and benchmarks set as the
// installer's settings. Safe against several processes starting on the same state folder at
// once (the folder is built aside and renamed into place).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace analytics_sink {

struct StandInKeys {
  std::string signing_private_pem;    // Ed25519: signs the newer installers the policy offers
  std::string signing_public_pem;     // setting InstallerSigningPublicKey
  std::string analytics_private_pem;  // RSA 1024: unwraps the analytics transport keys
  std::string analytics_public_pem;   // setting AnalyticsPublicKey
  std::string fallback_key;           // setting AnalyticsFallbackKey (16 characters)
  std::string fallback_wrapped_key;   // setting AnalyticsFallbackWrappedKey (Base64)

  // The installer settings these keys answer to: (setting name, value) of the public halves.
  std::vector<std::pair<std::string, std::string>> Settings() const;
};

// Loads the keys from "<state_dir>/keys", making them first when the folder is missing.
// nullopt with *error when they can be neither read nor made.
std::optional<StandInKeys> EnsureStandInKeys(const std::filesystem::path& state_dir, std::string* error = nullptr);

}  // namespace analytics_sink
