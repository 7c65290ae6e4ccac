// Options of `kelvane-services serve`. A module that needs an option of its own adds a
// field here and one row to the table in serve_options.cc.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct ServeOptions {
  std::filesystem::path files_dir;         // --files: folder served under /files/
  int http_port = 8080;                    // --http-port; 0 picks a free port
  int https_port = 8443;                   // --https-port; 0 picks a free port
  std::filesystem::path ready_file;        // --ready-file: JSON with the ports, once listening
  std::filesystem::path state_dir;         // --state-dir: certificates and service data
  std::string bind_address = "127.0.0.1";  // --bind: loopback unless asked otherwise
  std::filesystem::path release_dir;         // --release: release folder the update service describes
  std::filesystem::path update_answer_file;  // --update-answer: the update service's answer, verbatim
  std::filesystem::path installer_file;      // --installer: newer installer offered by the policy service
  std::string installer_version = "99.0.0.0";  // --installer-version: the version its signature names
  std::filesystem::path signing_key_file;    // --signing-key: PEM private key that signs installers
  std::string signing_key_pem;               // set at start: that file's key, else the stand-in's own
  int analytics_port = -1;                   // --analytics-port; -1: the AnalyticsPort setting (or a free port), 0: free port
  std::string analytics_behaviour = "ok";    // --analytics-behaviour: ok, fail, silent or stall
};

// Parses the arguments after "serve". nullopt with *error set on a bad or unknown option;
// `help` is set for --help.
std::optional<ServeOptions> ParseServeOptions(const std::vector<std::string>& args, std::string* error, bool* help);

// One line per option, for --help.
std::string ServeOptionsHelp();
