// Runs the real kelvane-services (from the build's bin folder) for a test: on free loopback
// ports, inside a sandbox root of its own, with its own test CA. Start() returns once the
// services listen; the destructor stops them (SIGTERM, then SIGKILL after 10 s).
// One object per test or suite; not shared between threads.
//
//   kvtest::ServicesProcess services({.files_dir = dir.path()});
//   ASSERT_TRUE(services.Start());
//   std::string url = services.http_base() + "/files/a.bin";
//   // HTTPS: services.https_base(), trusting services.ca_file()
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace kvtest {

// The folder of the project's programs in this build (where kelvane-services lies).
std::filesystem::path BinDir();

struct ServicesOptions {
  std::filesystem::path files_dir;       // served under /files/ (--files); empty: none
  std::vector<std::string> extra_args;   // further `serve` options
  std::filesystem::path root;            // KELVANE_ROOT of the services; empty: a fresh one
  std::chrono::milliseconds start_timeout{20000};
};

class ServicesProcess {
 public:
  explicit ServicesProcess(ServicesOptions options = {});
  ~ServicesProcess();
  ServicesProcess(const ServicesProcess&) = delete;
  ServicesProcess& operator=(const ServicesProcess&) = delete;

  // Starts the services and waits for their ready file. False (with *error) when the
  // program is missing, exits early or is not ready in time.
  bool Start(std::string* error = nullptr);
  // Stops them and waits for the process; safe to call twice.
  void Stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  std::string http_base() const;   // "http://127.0.0.1:<port>"
  std::string https_base() const;  // "https://127.0.0.1:<port>"
  // The services' CA certificate (PEM); trust it to verify their HTTPS answers.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // The installer settings that trust the services' own keys (made in their state folder
  // on first start): setting name → value (InstallerSigningPublicKey, AnalyticsPublicKey, ...).
  const std::vector<std::pair<std::string, std::string>>& key_settings() const { return key_settings_; }
  // The sandbox root the services run in (their state folder lies inside).
  const std::filesystem::path& root() const { return root_; }
  // What the services wrote to standard error so far.
  std::string Log() const;

 private:
  ServicesOptions options_;
  std::unique_ptr<TempDir> own_root_;
  std::filesystem::path root_;
  std::filesystem::path ca_file_;
  std::vector<std::pair<std::string, std::string>> key_settings_;
  pid_t pid_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
};

}  // namespace kvtest
