// Settings: values that the product leaves to whoever runs it (service addresses, the CA
// file, public keys, the application key, test timings). Each is a registry value under
// HKLM\SOFTWARE\Marovin\KelvaneInstaller with a built-in default; the defaults point at the
// local services stand-in (kelvane-services). That key lies outside the product key, which a
// failed install deletes. Change one with:
//   kelvane-reg add 'HKLM\SOFTWARE\Marovin\KelvaneInstaller' /v NAME /t REG_SZ /d VALUE /f
// Every setting of the project is declared here, and listed in README.md.
// Reads go to the registry store on every call; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base::settings {

inline constexpr std::string_view kKey = "SOFTWARE\\Marovin\\KelvaneInstaller";

struct StringSetting {
  std::string_view name;
  std::string_view fallback;
};
struct NumberSetting {
  std::string_view name;
  int64_t fallback;
};

// A REG_SZ / REG_EXPAND_SZ setting, or its default when absent or of another type.
std::string Get(const StringSetting& s);
// A REG_QWORD or REG_DWORD setting (or a decimal REG_SZ), or its default.
int64_t Get(const NumberSetting& s);

// ---- TLS -----------------------------------------------------------------------------
// Extra CA bundle (PEM) trusted besides the system store; empty: system store only.
inline constexpr StringSetting kCaFile{"CaFile", ""};

// ---- Maker's services (HTTPS) --------------------------------------------------------
// Base URLs of the production and test services; "api_debug_mode" picks the test one.
inline constexpr StringSetting kServiceBaseUrl{"ServiceBaseUrl", "https://127.0.0.1:8443"};
inline constexpr StringSetting kServiceTestBaseUrl{"ServiceTestBaseUrl", "https://127.0.0.1:8443/test"};

// ---- Analytics (TCP) ------------------------------------------------------------------
inline constexpr StringSetting kAnalyticsHost{"AnalyticsHost", "127.0.0.1"};
inline constexpr NumberSetting kAnalyticsPort{"AnalyticsPort", 8081};

// ---- Analytics client keys ------------------------------------------------------------
// Application key of the installer and the key that replaces it in debug mode (16
// upper-case letters and digits each); events are stored and sent under the key in use.
inline constexpr StringSetting kAnalyticsAppKey{"AnalyticsAppKey", "KVINSTALLER2A7C5"};
inline constexpr StringSetting kAnalyticsDebugAppKey{"AnalyticsDebugAppKey", "KVDEBUG0PYLORA01"};
// The analytics service's RSA public key (PEM, 1024 bits) that wraps each process's
// transport key. No default: a build trusts no key whose private half anyone may hold; the
// demo and tests set the one kelvane-services made (`kelvane-services keys`). Without it no
// transport key can be wrapped and no analytics frame is sent.
inline constexpr StringSetting kAnalyticsPublicKey{"AnalyticsPublicKey", ""};
// Transport key used when a fresh one cannot be made, and its wrapped form (base64 of the
// key encrypted with the public key above). No default, for the same reason.
inline constexpr StringSetting kAnalyticsFallbackKey{"AnalyticsFallbackKey", ""};
inline constexpr StringSetting kAnalyticsFallbackWrappedKey{"AnalyticsFallbackWrappedKey", ""};
// Legacy code page (iconv name) that non-UTF-8 event texts are read in before conversion.
inline constexpr StringSetting kAnsiCodePage{"AnsiCodePage", "CP936"};

// ---- Install engine timings ------------------------------------------------------------
// Seconds without received bytes (one speed sample a second) before the stall watchdog
// pauses and resumes a download; every kWatchdogBonusEvery of them adds 1 % stall bonus.
inline constexpr NumberSetting kWatchdogStallSamples{"WatchdogStallSamples", 31};
inline constexpr NumberSetting kWatchdogBonusEvery{"WatchdogBonusEvery", 5};
// Pause between a stopped and a resumed stalled download, and before a new attempt.
inline constexpr NumberSetting kWatchdogNudgePauseMs{"WatchdogNudgePauseMs", 1000};
inline constexpr NumberSetting kDownloadRetryPauseMs{"DownloadRetryPauseMs", 2000};
// Attempts of the segmented download of one archive before the fallback transport.
inline constexpr NumberSetting kDownloadAttempts{"DownloadAttempts", 15};
// How long (in 1 s checks) files that must appear are waited for.
inline constexpr NumberSetting kFileLandedChecks{"FileLandedChecks", 5};

// Tests only: the name of an install step (see Install and the front ends' completion) at
// which the installer stops itself (SIGSTOP) so that a test can kill it right there; empty:
// never. Kept in HKLM, where only root writes.
inline constexpr StringSetting kHoldAtStep{"HoldAtStep", ""};

// ---- Service requests and self-update ---------------------------------------------------
// Pause after each failed attempt of the update-service query (15 attempts).
inline constexpr NumberSetting kUpdateRetryPauseMs{"UpdateRetryPauseMs", 2000};
// Public key (PEM, Ed25519) that a downloaded newer installer's detached signature (its
// download URL with ".sig" after the path, Base64 text) must verify against before it is
// started. No default: without a configured key self-update never runs a newer installer.
inline constexpr StringSetting kInstallerSigningPublicKey{"InstallerSigningPublicKey", ""};
// The feedback chat group offered when the feedback-settings service gives nothing.
inline constexpr StringSetting kKivoGroupNumber{"KivoGroupNumber", "705218346"};
inline constexpr StringSetting kKivoGroupLink{"KivoGroupLink", "https://kivo.example/join/kelvane-feedback"};

// ---- One-shot HTTP requests ---------------------------------------------------------------
// Connect time-out of every libcurl request of the HTTP helpers, ms.
inline constexpr NumberSetting kHttpConnectTimeoutMs{"HttpConnectTimeoutMs", 30000};
// A helper request (either transport) that receives nothing for this many seconds ends.
inline constexpr NumberSetting kHttpStallSeconds{"HttpStallSeconds", 30};
// Longest a service request of the helpers may take as a whole (on the fallback transport:
// its attempts together); the callers' own retries go around it. Answers are capped at
// net::kServiceAnswerMaxBytes.
inline constexpr NumberSetting kHttpRequestDeadlineSeconds{"HttpRequestDeadlineSeconds", 60};
// The same for a file download of the helpers (the newer installer, window pictures, the
// fallback of component downloads).
inline constexpr NumberSetting kHttpDownloadDeadlineSeconds{"HttpDownloadDeadlineSeconds", 3600};
// Largest newer installer that self-update downloads when the policy answer names no "size".
inline constexpr NumberSetting kSelfUpdateMaxBytes{"SelfUpdateMaxBytes", 512LL << 20};

// ---- Feedback page ------------------------------------------------------------------------
// The feedback service's base URL, the product's id there ("<base>/product/<id>"), and its
// default avatar image ("<base>" followed by the path).
inline constexpr StringSetting kFeedbackBaseUrl{"FeedbackBaseUrl", "https://127.0.0.1:8443/feedback"};
inline constexpr StringSetting kFeedbackProductId{"FeedbackProductId", "kelvane-pc"};
inline constexpr StringSetting kFeedbackAvatarPath{"FeedbackAvatarPath", "/static/default-avatar.png"};

// ---- Installer windows --------------------------------------------------------------------
// The close button stays locked during setups for at most this long per component (the
// lock's timer), and the carousel shows each picture this long; tests shorten both.
inline constexpr NumberSetting kCloseLockMsPerComponent{"CloseLockMsPerComponent", 20000};
inline constexpr NumberSetting kCarouselIntervalMs{"CarouselIntervalMs", 5000};
// The pages behind the agreement links: "<DocumentBaseUrl>/rule/preview/<AgreementDocumentId>"
// and "<DocumentBaseUrl>/document/preview/<PrivacyDocumentId>".
inline constexpr StringSetting kDocumentBaseUrl{"DocumentBaseUrl", "https://127.0.0.1:8443"};
inline constexpr StringSetting kAgreementDocumentId{"AgreementDocumentId", "kelvane-user-agreement"};
inline constexpr StringSetting kPrivacyDocumentId{"PrivacyDocumentId", "kelvane-privacy-policy"};

// ---- IPC stand-in peers ----------------------------------------------------------------
// How long the stand-in store (KelvaneStore.exe) runs when its command line gives no
// --run-ms; 0: until SIGTERM or SIGINT. Tests that let the installer start the store set it.
inline constexpr NumberSetting kStoreStandInRunMs{"StoreStandInRunMs", 0};

// Every setting that holds key material, so that one test can check that no default is a
// key whose private half is known.
inline constexpr const StringSetting* kKeySettings[] = {&kAnalyticsPublicKey, &kAnalyticsFallbackKey,
                                                        &kAnalyticsFallbackWrappedKey, &kInstallerSigningPublicKey};

}  // namespace base::settings
