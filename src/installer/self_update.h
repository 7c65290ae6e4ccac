// Self-update at start-up: ask the downloader-policy service whether a newer installer
// should run instead of this one; if so download it with its detached signature, check the
// signature against the maker's public key and start it with self-update switched off.
// The download URL and the downloaded paths are kept process-wide between the steps.
// Blocking; called on the UI thread during start-up (tests call the steps one by one).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace installer {

// Policy request body: "env_info", "report_data" (install configuration text without the
// pseudo-protocol) and "version" of the run configuration.
std::string BuildPolicyRequest(const nlohmann::json& env_info);

// Queries the policy service (one libcurl attempt, one fallback attempt). True only for a
// valid answer with "need_update" 1; keeps "download_url".
bool IsNeedSelfUpdate();
// Downloads the kept URL to "kelvane_installer_<n>.exe" in a fresh private folder (mkdtemp,
// 0700) under the product's temporary folder, and its signature from SignatureUrl; each with
// libcurl, then the fallback transport. True when both were fetched. Does nothing (false,
// with a log line) when no "InstallerSigningPublicKey" is configured.
bool Update();
// Starts the downloaded installer with --disable-self-update "1", without waiting, but only
// when its signature verifies against the "InstallerSigningPublicKey" setting. The file is
// opened once without following links, checked on that descriptor and executed from it.
// True when it was started.
bool LaunchUpdate();

// Where the detached signature of `url` lies: ".sig" appended to the path, before any query
// or fragment ("https://h/a.exe?t=1" → "https://h/a.exe.sig?t=1").
std::string SignatureUrl(const std::string& url);

// Tests only: called with the installer's path after its signature was checked and just
// before it is started (a test swaps the file there). Empty: none.
void SetSelfUpdateCheckedHookForTest(std::function<void(const std::filesystem::path&)> hook);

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
