/*
 * Runs the start-up self-update sequence. IsNeedSelfUpdate stores the offered URL and size in the
 * run's SelfUpdateState. Update downloads the installer and its .sig into a fresh private folder
 * and records both paths. LaunchUpdate then verifies the file and starts it from a single
 * descriptor. Each step reads what the previous one stored, always under the state's mutex. The
 * download folder is removed on every Update failure and whenever LaunchUpdate returns.
 */
#include "installer/services/self_update.h"


#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/current.h"
#include "base/hash.h"
#include "base/logger.h"
#include "base/settings.h"
#include "installer/services/env_info_object.h"
#include "installer/run/global_config.h"
#include "installer/engine/product_locations.h"
#include "installer/services/service_endpoints.h"
#include "installer/services/signature_check.h"
#include "net/curl_http.h"
#include "net/service_answers.h"
#include "net/win_http.h"
#include "platform/owned_files.h"
#include "platform/process.h"

namespace installer {
namespace fs = std::filesystem;
namespace {

// Every step reaches the state through here, so none may run before the process object has
// registered it.
SelfUpdateState& State() { return base::Current<SelfUpdateState>::Require("SelfUpdateState"); }

// Largest signature file: three short lines.
constexpr uint64_t kSignatureMaxBytes = 4096;

// One download with the libcurl helper, then the fallback transport.
net::HttpResponse DownloadWithFallback(const std::string& url, const fs::path& path, uint64_t max_bytes) {
  const net::RequestLimits limits = net::DownloadLimits(max_bytes);
  net::HttpResponse r = net::CurlDownload(url, path, limits);
  // Any HTTP status of 400 or above, or a transport error, gets one retry on the fallback
  // transport with the same path and limit. That second result is returned as it is.
  if (r.http_code >= 400 || r.error_code() != 0) r = net::WinHttpDownload(url, path, {}, std::nullopt, limits);
  return r;
}

// Removes the private folder of the last download, whatever it holds.
void RemoveUpdateFolder() {
  fs::path dir;
  {
    SelfUpdateState& st = State();
    std::lock_guard<std::mutex> lock(st.mu);
    // The path is swapped out under the lock, so only one caller gets to remove a given folder.
    // The slow removal then runs without the lock.
    dir.swap(st.update_dir);
  }
  if (dir.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing; the folder is logged and left in
  // place.
  fs::remove_all(dir, ec);
  if (ec) KLOG("self update: cannot remove {}: {}", dir.string(), ec.message());
}

// Runs RemoveUpdateFolder whenever LaunchUpdate leaves scope, on any return path.
struct RemoveUpdateFolderOnExit {
  ~RemoveUpdateFolderOnExit() { RemoveUpdateFolder(); }
};

// The SHA-256 of the file open on `fd`, read in blocks; nullopt on a read error.
std::optional<std::string> Sha256Of(int fd) {
  base::Hasher hasher(base::HashKind::kSha256);
  if (!platform::ReadBlocks(fd, [&](std::string_view block) {
        hasher.Update(block.data(), block.size());
        // Returning true for every block keeps the hash running over the whole file.
        return true;
      }))
    return std::nullopt;
  return hasher.Hex();
}

// Read again on each call, so the key checked by Update and the one used by LaunchUpdate both come
// from the current setting.
std::string SigningKey() { return base::settings::Get(base::settings::kInstallerSigningPublicKey); }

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
    // A throw while gathering or serializing environment facts means no update is offered.
    return false;
  }
  const std::string url = ServiceUrl("/pc_zeb/pczeb_get_downloader_policy");
  net::HttpResponse r = net::CurlPostJson(url, body);
  if (!r.Succeeded(true)) {
    r = net::WinHttpPost(url, body, "");
    if (!r.Succeeded(true)) {
      KLOG("http request fail, error_code: {}, http_code: {}", r.error_code(), r.http_code);
      return false;
    }
  }
  net::PolicyAnswer answer = net::ReadPolicyAnswer(r.body);
  if (answer.status == net::PolicyAnswer::Status::kParseError) {
    KLOG("json parse fail, message: {}", answer.error);
    return false;
  }
  // Any status that is not ok means no update, and nothing is stored.
  if (answer.status != net::PolicyAnswer::Status::kOk) return false;
  {
    SelfUpdateState& st = State();
    std::lock_guard<std::mutex> lock(st.mu);
    // The URL and size are stored for any ok answer, even one whose need_update is not 1.
    st.download_url = answer.download_url;
    st.offered_size = answer.size;
  }
  // Only the exact value 1 counts; 0 or any other number keeps this version.
  return answer.need_update == 1;
}

std::string SignatureUrl(const std::string& url) {
  const size_t end_of_path = url.find_first_of("?#");
  if (end_of_path == std::string::npos) return url + ".sig";
  return url.substr(0, end_of_path) + ".sig" + url.substr(end_of_path);
}

bool Update() {
  // Checked before any download, so no file is fetched that LaunchUpdate would refuse anyway.
  if (SigningKey().empty()) {
    KLOG("self update skipped: no InstallerSigningPublicKey is configured, a newer installer is never run");
    return false;
  }
  std::string url;
  uint64_t max_bytes = 0;
  {
    SelfUpdateState& st = State();
    std::lock_guard<std::mutex> lock(st.mu);
    url = st.download_url;
    // The answer's own size when it names one: a longer file is not the one offered.
    max_bytes = st.offered_size ? std::max<uint64_t>(*st.offered_size, 1)
                               : static_cast<uint64_t>(
                                     std::max<int64_t>(1, base::settings::Get(base::settings::kSelfUpdateMaxBytes)));
  }
  RemoveUpdateFolder();  // what an earlier download left
  // A private folder of our own under the product's temporary folder: nobody else can
  // plant, swap or read what lands there.
  const fs::path temp_root = ProductLocations::Current().TempProductDir(kTempRoot);
  // An empty path means no temporary folder could be chosen.
  if (temp_root.empty()) {
    KLOG("self update fail, no usable temporary folder");
    return false;
  }
  std::optional<fs::path> dir = platform::MakePrivateTempDir(temp_root, "self-update-");
  if (!dir) {
    KLOG("self update fail, cannot make a private folder in {}", temp_root.string());
    return false;
  }
  // System time in 100-ns units, modulo 10000.
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count() / 100;
  // Example: ticks ending in 12345678 give 5678, so the file is kelvane_installer_5678.exe.
  // Collisions are avoided by the fresh folder, not by this number.
  fs::path path = *dir / fmt::format("kelvane_installer_{}.exe", ticks % 10000);
  fs::path sig_path = path;
  sig_path += ".sig";

  {
    SelfUpdateState& st = State();
    std::lock_guard<std::mutex> lock(st.mu);
    // The folder is recorded before downloading starts, so the failure paths below and the next
    // Update's cleanup can find it.
    st.update_dir = *dir;
  }
  net::HttpResponse r = DownloadWithFallback(url, path, max_bytes);
  if (r.http_code >= 400 || r.error_code() != 0) {
    KLOG("http download fail, error_code: {}, http_code: {}", r.error_code(), r.http_code);
    RemoveUpdateFolder();
    return false;
  }
  // The signature is fetched only once the installer download has succeeded, and it is capped at
  // kSignatureMaxBytes.
  r = DownloadWithFallback(SignatureUrl(url), sig_path, kSignatureMaxBytes);
  if (r.http_code >= 400 || r.error_code() != 0) {
    KLOG("signature download fail, error_code: {}, http_code: {}", r.error_code(), r.http_code);
    RemoveUpdateFolder();
    return false;
  }
  SelfUpdateState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  // The paths are published only when both files arrived; LaunchUpdate treats an empty installer
  // path as nothing to start.
  st.installer_path = path;
  st.signature_path = sig_path;
  return true;
}

std::vector<std::string> SelfUpdateArguments(const std::vector<std::string>& run_arguments) {
  std::vector<std::string> out;
  // Index 0, the program's own path, is skipped.
  for (size_t i = 1; i < run_arguments.size(); ++i) {
    const std::string& a = run_arguments[i];
    if (a == "--disable-self-update") {
      // Its value goes too, unless the next word is an option (then it had none).
      if (i + 1 < run_arguments.size() && run_arguments[i + 1].rfind("--", 0) != 0) ++i;
      continue;
    }
    // The joined form carries its value in the same word, so only that word is dropped.
    if (a.rfind("--disable-self-update=", 0) == 0) continue;
    out.push_back(a);
  }
  // Appended after the filtered arguments, so exactly one self-update switch, with value 1,
  // reaches the new installer.
  out.push_back("--disable-self-update");
  out.push_back("1");
  return out;
}

bool LaunchUpdate() {
  // Started or not, the folder goes: the new installer runs from the descriptor, not the path.
  RemoveUpdateFolderOnExit cleanup;
  fs::path path, sig_path;
  std::function<void(const fs::path&)> checked_hook;
  {
    SelfUpdateState& st = State();
    std::lock_guard<std::mutex> lock(st.mu);
    path = st.installer_path;
    sig_path = st.signature_path;
    // Copied out under the lock, so the checks and the hook run without holding it.
    checked_hook = st.checked_hook;
  }
  // Empty when Update has not yet succeeded in this run.
  if (path.empty()) return false;
  const std::string key = SigningKey();
  if (key.empty()) {
    KLOG("self update refused: no InstallerSigningPublicKey is configured");
    return false;
  }
  // The file is opened once; its bytes are checked and the same descriptor is executed, so
  // whatever happens to the path afterwards, what runs is what was checked.
  platform::FileStatus status;
  platform::UniqueFd program = platform::OpenRegularNoFollow(path, &status);
  platform::UniqueFd signature = platform::OpenRegularNoFollow(sig_path);
  std::optional<std::string> signature_text = signature.valid() ? platform::ReadAll(signature.get()) : std::nullopt;
  // A missing signature file, a read failure or an oversized text all give no SignedInstaller; the
  // size is checked before parsing.
  std::optional<SignedInstaller> signed_installer =
      signature_text && signature_text->size() <= kSignatureMaxBytes ? ReadSignedInstaller(*signature_text, key)
                                                                       : std::nullopt;
  // The digest is read from the same descriptor that is later executed, not by reopening the path.
  std::optional<std::string> digest = program.valid() ? Sha256Of(program.get()) : std::nullopt;
  if (!signed_installer || !digest || *digest != signed_installer->sha256) {
    KLOG("self update signature check fail, {} {}", path.string(), status.message);
    return false;
  }
  const std::string& running = Config().version;
  // Example: signed 5.10 against running 5.9 gives 1 and goes on. Signed 5.2 against 5.2.0 gives 0
  // and is refused. An unparsable version on either side gives nullopt and is refused too.
  const std::optional<int> order = CompareVersions(signed_installer->version, running);
  if (!order || *order <= 0) {
    KLOG("self update refused: the offered installer's version {} is not newer than this installer's {}",
         signed_installer->version, running);
    return false;
  }
  // The mode is set on the descriptor, after the checks, so only the owner may run the file.
  if (!platform::SetFileMode(program.get(), 0700).ok()) {
    KLOG("self update fail, cannot make {} executable", path.string());
    return false;
  }
  // The hook runs after every check and just before the start; the process is started from
  // program_fd, not by reopening the path.
  if (checked_hook) checked_hook(path);
  platform::StartOptions options;
  options.detach = true;
  options.reaper = base::Current<platform::ChildReaper>::Get();
  options.program_fd = program.get();
  const std::vector<std::string> args = SelfUpdateArguments(Config().arguments());
  platform::StartResult started = platform::StartProcess(path, args, options);
  if (started.started)
    KLOG("self update: started the installer of version {}", signed_installer->version);
  else
    KLOG("self update start fail, error {}", started.error);
  return started.started;
}

std::string SelfUpdateDownloadUrl() {
  SelfUpdateState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  return st.download_url;
}

fs::path SelfUpdateInstallerPath() {
  SelfUpdateState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  return st.installer_path;
}

bool RunSelfUpdateCheck(const SelfUpdateStepReporter& report) {
  // Nothing is reported when self-update is disabled or not needed; the reporter sees steps only
  // once an update was offered.
  if (Config().disable_self_update) return false;
  if (!IsNeedSelfUpdate()) return false;
  if (report) report(0, 1);
  // LaunchUpdate runs only after Update succeeded; a failure of either one gives the (1, 0)
  // report.
  if (Update() && LaunchUpdate()) {
    if (report) report(1, 1);
    KLOG("self update, exit...");
    return true;
  }
  if (report) report(1, 0);
  return false;
}

}  // namespace installer
