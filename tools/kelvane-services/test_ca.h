// The services' own certificate authority: created with OpenSSL on first start and kept in
// the state folder, it signs the server certificate for 127.0.0.1, ::1 and localhost.
// Clients trust it through its "ca.pem". Safe against several processes starting at once
// on the same state folder (a lock file serialises the creation).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

struct TestCertificates {
  std::filesystem::path ca_file;      // <state>/ca.pem
  std::filesystem::path server_cert;  // <state>/server.pem
  std::filesystem::path server_key;   // <state>/server.key (owner-only)
};

// Reuses the files when all are present, creates them otherwise. nullopt with *error on
// failure.
std::optional<TestCertificates> EnsureTestCertificates(const std::filesystem::path& state_dir, std::string* error);
