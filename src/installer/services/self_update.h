// Self-update at start-up: ask the downloader-policy service whether a newer installer
// should run instead of this one; if so download it with its detached signature, check the
// signature (over the installer's version and bytes) against the maker's public key, refuse a
// version that is not newer than this one, and start it with this run's arguments and
// self-update switched off. The private download folder is removed in every outcome.
// The download URL and the downloaded paths are kept in the run's SelfUpdateState between
// the steps. Blocking; called on the UI thread during start-up (tests call the steps one by
// one).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace installer {

// What the self-update steps of one run hand each other: the offered URL and size, the
// private download folder and the downloaded files. The process object owns it and
// registers it as the current one (base::Current); the steps abort without one. Every field
// is under `mu`.
struct SelfUpdateState {
  std::mutex mu;
  std::string download_url;
  std::optional<uint64_t> offered_size;
  std::filesystem::path update_dir;
  std::filesystem::path installer_path;
  std::filesystem::path signature_path;
  // Called with the installer's path after its signature was checked and just before it is
  // started (a test swaps the file there). Empty: none.
  std::function<void(const std::filesystem::path&)> checked_hook;

  void SetCheckedHook(std::function<void(const std::filesystem::path&)> hook) {
    std::lock_guard lock(mu);
    checked_hook = std::move(hook);
  }
};

// Policy request body: "env_info", "report_data" (install configuration text without the
// pseudo-protocol) and "version" of the run configuration.
std::string BuildPolicyRequest(const nlohmann::json& env_info);

// Queries the policy service (one libcurl attempt, one fallback attempt). True only for a
// valid answer with "need_update" 1; keeps "download_url".
bool IsNeedSelfUpdate();
// Downloads the kept URL to "kelvane_installer_<n>.exe" in a fresh private folder (mkdtemp,
// 0700) under the product's temporary folder, and its signature file from SignatureUrl; each
// with libcurl, then the fallback transport. The installer may be as long as the answer's
// "size", else the "SelfUpdateMaxBytes" setting. True when both were fetched (the folder is
// removed otherwise). Does nothing (false, with a log line) when no
// "InstallerSigningPublicKey" is configured.
bool Update();
// Starts the downloaded installer, without waiting, with SelfUpdateArguments of this run, but
// only when its signature file verifies against the "InstallerSigningPublicKey" setting, its
// SHA-256 is the signed one and the signed version is newer than this installer's. The file is
// opened once without following links, checked on that descriptor and executed from it. The
// download folder is removed in every outcome. True when it was started.
bool LaunchUpdate();
// The new installer's arguments: this run's (after argv[0]) without any
// "--disable-self-update", then --disable-self-update 1.
std::vector<std::string> SelfUpdateArguments(const std::vector<std::string>& run_arguments);

// Where the detached signature of `url` lies: ".sig" appended to the path, before any query
// or fragment ("https://h/a.exe?t=1" → "https://h/a.exe.sig?t=1").
std::string SignatureUrl(const std::string& url);

// The kept state (for tests and logs).
std::string SelfUpdateDownloadUrl();
std::filesystem::path SelfUpdateInstallerPath();

// Receives the "installer_update" steps: (0, 1) when an update is needed; then (1, 1) when
// the newer installer was started, or (1, 0) when it could not be.
using SelfUpdateStepReporter = std::function<void(int update_step, int result)>;

// The self-update step of start-up: nothing when the run has "disable-self-update" set;
// otherwise the three steps above. True when a newer installer was started and this
// process should end now (after logging "self update, exit..."); false to go on.
bool RunSelfUpdateCheck(const SelfUpdateStepReporter& report = {});

}  // namespace installer
