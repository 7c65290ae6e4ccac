/*
 * Runs self-update in three steps that RunSelfUpdateCheck calls in order. IsNeedSelfUpdate posts
 * the policy request and keeps the answer's download_url. Update downloads that URL and its ".sig"
 * into the temporary folder and keeps both paths. LaunchUpdate verifies the file against the
 * configured public key and starts it detached. The globals below carry the state between steps,
 * so each step depends on the one before it having succeeded.
 */
#include "installer/self_update.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/settings.h"
#include "installer/env_info_object.h"
#include "installer/global_config.h"
#include "installer/service_endpoints.h"
#include "installer/signature_check.h"
#include "net/curl_http.h"
#include "net/service_answers.h"
#include "net/win_http.h"
#include "platform/process.h"
#include "platform/shell_folders.h"

namespace installer {
namespace fs = std::filesystem;
namespace {

// g_mu guards the three globals after it; each read or write copies them under the lock.
std::mutex g_mu;
std::string g_download_url;
fs::path g_installer_path;
fs::path g_signature_path;

// One download with the libcurl helper, then the fallback transport.
net::HttpResponse DownloadWithFallback(const std::string& url, const fs::path& path) {
  net::HttpResponse r = net::CurlDownload(url, path);
  // A curl result counts as failed on an HTTP status of 400 or more, or on a transport error. The
  // WinHttp result then replaces it as the final answer.
  if (r.http_code >= 400 || r.error_code != 0) r = net::WinHttpDownload(url, path);
  return r;
}

std::string ReadText(const fs::path& path) {
  // A missing or unreadable file yields an empty string rather than an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string BuildPolicyRequest(const nlohmann::json& env_info) {
  const GlobalConfig& config = Config();
  nlohmann::json request{{"env_info", env_info}, {"report_data", config.report_source}, {"version", config.version}};
  return request.dump();
}

bool IsNeedSelfUpdate() {
  std::string body;
  try {
    body = BuildPolicyRequest(BuildEnvInfoJson());
  } catch (const std::exception& e) {
    KLOG("json parse fail, message: {}", e.what());
    return false;
  }
  const std::string url = ServiceUrl("/pc_zeb/pczeb_get_downloader_policy");
  net::HttpResponse r = net::CurlPostJson(url, body);
  if (!r.Succeeded(true)) {
    r = net::WinHttpPost(url, body, "");
    if (!r.Succeeded(true)) {
      KLOG("http request fail, error_code: {}, http_code: {}", r.error_code, r.http_code);
      return false;
    }
  }
  net::PolicyAnswer answer = net::ReadPolicyAnswer(r.body);
  if (answer.status == net::PolicyAnswer::Status::kParseError) {
    KLOG("json parse fail, message: {}", answer.error);
    return false;
  }
  // Any other non-OK status ends the check quietly with false.
  if (answer.status != net::PolicyAnswer::Status::kOk) return false;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // The URL is kept even when need_update is not 1.
    g_download_url = answer.download_url;
  }
  return answer.need_update == 1;
}

bool Update() {
  // The URL comes from IsNeedSelfUpdate; it is empty if that step never stored one.
  std::string url = SelfUpdateDownloadUrl();
  // System time in 100-ns units, modulo 10000.
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count() / 100;
  // The suffix has only four digits. For example, ticks of 17000000001234 give 1234. Names can
  // therefore repeat, which is why any leftover file at these paths is removed first.
  fs::path path = platform::TempDir() / fmt::format("kelvane_installer_{}.exe", ticks % 10000);
  fs::path sig_path = path;
  sig_path += ".sig";
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Removal errors go into ec and are ignored, since a missing file is the usual case.
  fs::remove(path, ec);
  fs::remove(sig_path, ec);

  net::HttpResponse r = DownloadWithFallback(url, path);
  if (r.http_code >= 400 || r.error_code != 0) {
    KLOG("http download fail, error_code: {}, http_code: {}", r.error_code, r.http_code);
    return false;
  }
  // ".sig" is appended to the whole URL string.
  r = DownloadWithFallback(url + ".sig", sig_path);
  if (r.http_code >= 400 || r.error_code != 0) {
    KLOG("signature download fail, error_code: {}, http_code: {}", r.error_code, r.http_code);
    return false;
  }
  // Both paths are stored only after both downloads succeed, so LaunchUpdate never sees an
  // installer path from a failed run.
  std::lock_guard<std::mutex> lock(g_mu);
  g_installer_path = path;
  g_signature_path = sig_path;
  return true;
}

bool LaunchUpdate() {
  fs::path path, sig_path;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    path = g_installer_path;
    sig_path = g_signature_path;
  }
  // An empty path means Update has not succeeded in this process.
  if (path.empty()) return false;
  const std::string key = base::settings::Get(base::settings::kInstallerSigningPublicKey);
  if (!VerifyFileSignature(path, ReadText(sig_path), key)) {
    KLOG("self update signature check fail, {}", path.string());
    return false;
  }
  ::chmod(path.c_str(), 0700);
  platform::StartOptions options;
  options.detach = true;
  // Detached, so this process does not wait; the new installer is passed --disable-self-update 1.
  platform::StartResult started = platform::StartProcess(path, {"--disable-self-update", "1"}, options);
  if (!started.started) KLOG("self update start fail, error {}", started.error);
  return started.started;
}

std::string SelfUpdateDownloadUrl() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_download_url;
}

fs::path SelfUpdateInstallerPath() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_installer_path;
}

// Reports nothing when the check is disabled or no update is needed. Otherwise it reports (0,1),
// then (1,1) on success or (1,0) on failure. True tells the caller to exit.
bool RunSelfUpdateCheck(const SelfUpdateStepReporter& report) {
  if (Config().disable_self_update) return false;
  if (!IsNeedSelfUpdate()) return false;
  if (report) report(0, 1);
  // Short-circuit: LaunchUpdate runs only after Update has stored both paths.
  if (Update() && LaunchUpdate()) {
    if (report) report(1, 1);
    KLOG("self update, exit...");
    return true;
  }
  if (report) report(1, 0);
  return false;
}

}  // namespace installer
