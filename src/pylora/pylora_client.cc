/*
 * Turns each reported event into one flat, key-sorted text record and hands it to the transport
 * manager. InitSDK publishes the uploader and the INI counter paths through atomic shared
 * pointers, so a Report on another thread sees either the old set or the new one as a whole.
 * PrepareParams merges four key-sorted sources in one pass, and Report wraps the result in a
 * request that shares the published uploader. The log is built before the transport manager, which
 * keeps a pointer to it, and the destructor stops the transport before shutting the log down.
 */
#include "pylora/pylora_client.h"

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "base/settings.h"
#include "platform/desktop_user.h"
#include "platform/process.h"
#include "platform/shell_folders.h"
#include "pylora/device_id.h"
#include "pylora/ini_cache.h"
#include "pylora/log_id.h"
#include "pylora/pylora_request.h"
#include "pylora/sdk_log.h"
#include "pylora/text_sanitize.h"
#include "pylora/transport_mgr.h"

namespace pylora {
namespace fs = std::filesystem;

namespace {
// Returns an empty path when there is no application key. Otherwise it creates the folder for the
// desktop user and names the file after the key; for example, key K gives
// …/Marovin/PyloraConfig/K.ini.
fs::path IniPath(const char* folder, const std::string& app_key) {
  if (app_key.empty()) return {};
  fs::path dir = platform::RoamingAppDataDir() / "Marovin" / folder;
  platform::MakeUserDirs(platform::CurrentDesktopUser(), dir);
  return dir / (app_key + ".ini");
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

PyloraClient::PyloraClient(ClientOptions options)
    : options_(std::move(options)),
      exe_name_(platform::CurrentExePath().filename().string()),
      log_(options_.sdk_log_file.empty() ? SdkLog::DefaultFile() : options_.sdk_log_file),
      transport_(&log_) {
  // The transport uses the same network as the client's uploaders, so whatever transport.net the
  // caller set is overwritten here.
  options_.transport.net = options_.net;
}

// The transport stops first because its threads write to log_, and the log's writer may only be
// joined once they are done.
PyloraClient::~PyloraClient() {
  transport_.Stop();
  log_.Shutdown();
}

void PyloraClient::InitSDK(const PyloraConfig& config) {
  config_ = config;
  if (config.debug) {
    config_.app_key = base::settings::Get(base::settings::kAnalyticsDebugAppKey);
    log_.SetEnabled(true);
  } else {
    // Switching the log off is final in SdkLog::SetEnabled, so after a non-debug InitSDK a later
    // debug one cannot turn it back on.
    log_.SetEnabled(false);
  }
  // The uploader is published atomically, so a Report racing with InitSDK gets either the old
  // uploader or the new one, never a mix.
  uploader_.store(MakeUploader(config_.uploader_type, config_.app_key, options_.net));
  ini_paths_.store(std::make_shared<const IniPaths>(
      IniPaths{IniPath("PyloraConfig", config_.app_key), IniPath("DtConfig", config_.app_key)}));
  transport_.Start(config_, options_.transport);
  PYLORA_INFO(&log_, "sdk init debug:{}, db path:{}", config_.debug ? "true" : "false", config_.storage_dir);
}

void PyloraClient::UninitSDK() { transport_.Stop(); }

void PyloraClient::set_common_params(const Params& params) {
  // Values are sanitised once here, so PrepareParams can copy them without checking again.
  // Existing keys are overwritten and all other keys are kept.
  for (const auto& [k, v] : params) common_[k] = SanitizeText(v);
  if (common_.find("A3") == common_.end()) common_["A3"] = PyloraDeviceId();
  PYLORA_INFO(&log_, "Live Debug Device Id: {}", common_["A3"]);
}

const std::string& PyloraClient::PyloraDeviceId() { return DeviceIdOfProcess(); }

namespace {
// Valid text is kept as it is (moved, not copied).
std::string Sanitized(std::string text) {
  if (text.empty() || IsValidUtf8(text)) return text;
  return SanitizeText(text);
}

using Entry = std::pair<std::string_view, std::string>;
}  // namespace

PyloraClient::Params PyloraClient::PrepareParams(const std::string& event_code, const Params& params,
                                                  int64_t event_time_ms) {
  // Before InitSDK no paths have been published, so the INI cache is handed empty ones.
  static const IniPaths no_paths;
  const std::shared_ptr<const IniPaths> paths = ini_paths_.load();
  const IniPaths& ini = paths ? *paths : no_paths;

  // The fixed fields, in byte-wise key order.
  std::string time = std::to_string(event_time_ms);
  const std::string& device = PyloraDeviceId();
  // A100 is the next value of the per-executable logid counter in the counter file, incremented
  // once per event.
  std::string a100 = std::to_string(ini_.Increment(ini.counter, exe_name_, "logid"));
  // These entries must stay in byte-wise key order. The merge below assumes every source is
  // sorted, and an entry out of order would not meet the same key in the other sources.
  Entry fixed[] = {
      {"A100", std::move(a100)},
      {"A3", device},
      {"A34", time},
      {"A50", device},
      {"A67", exe_name_},
      {"A88", ini_.Read(ini.timestamp, "seq_time", "timestamp")},
      {"A99", "Y"},
      {"event_code", event_code},
      {"event_time", time},
      {"log_id", NewLogId()},
      {"log_version", "1.1.2.3"},
      {"platform", "win"},
      {"report_count", "0"},
      {"seq", std::to_string(seq_.fetch_add(1))},
  };

  std::vector<Entry> got;
  got.reserve(getters_.size());
  // Getters run on the reporting thread for every event, and a null getter yields an empty value.
  // The map is sorted, so got is sorted too.
  for (const auto& [k, getter] : getters_) got.emplace_back(k, Sanitized(getter ? getter() : std::string()));

  // One ordered pass over the four sorted sources; where several hold a key the later step
  // wins: caller < common parameters < fixed fields < getters. Each key is appended at the
  // end of the record, so nothing is compared twice.
  Params record;
  auto caller = params.begin();
  auto common = common_.begin();
  Entry* fix = std::begin(fixed);
  auto getter = got.begin();
  // Each round finds the least key at the front of any source and takes its value from the
  // highest-ranked source that holds it. It then advances every source holding that key. Example:
  // caller {A3:x, k:v} with common {A3:d} gives A3 from the fixed fields (the device id), and k:v
  // from the caller because no other source has k.
  for (;;) {
    std::string_view least;
    bool any = false;
    auto consider = [&](std::string_view k) {
      if (!any || k < least) least = k;
      any = true;
    };
    if (caller != params.end()) consider(caller->first);
    if (common != common_.end()) consider(common->first);
    if (fix != std::end(fixed)) consider(fix->first);
    if (getter != got.end()) consider(getter->first);
    if (!any) break;
    const bool in_caller = caller != params.end() && caller->first == least;
    const bool in_common = common != common_.end() && common->first == least;
    const bool in_fixed = fix != std::end(fixed) && fix->first == least;
    const bool in_getters = getter != got.end() && getter->first == least;
    std::string key(least);
    std::string value;
    if (in_getters) {
      value = std::move(getter->second);
    } else if (in_fixed) {
      value = std::move(fix->second);
    } else if (in_common) {
      value = common->second;  // sanitised when it was set
    } else {
      // Caller values are sanitised only when no other source overrides them.
      value = SanitizeText(caller->second);
    }
    if (in_caller) ++caller;
    if (in_common) ++common;
    if (in_fixed) ++fix;
    if (in_getters) ++getter;
    // Keys come out strictly ascending, so hinting at the end makes each insertion amortised
    // constant time.
    record.emplace_hint(record.end(), std::move(key), std::move(value));
  }
  return record;
}

void PyloraClient::Report(const std::string& event_code, const Params& params, Pylora::RequestPriority priority) {
  int64_t now = NowMs();
  auto uploader = uploader_.load();
  // Before InitSDK nothing is published, so an uploader is built for each event from the default
  // configuration.
  if (!uploader) uploader = MakeUploader(config_.uploader_type, config_.app_key, options_.net);  // before InitSDK
  auto request = PyloraRequest::Make(event_code, PrepareParams(event_code, params, now), std::move(uploader));
  request->priority = priority;
  // This is the same time stamp as the record's A34 and event_time fields.
  request->event_time_ms = now;
  // Encoding (record layout, gzip, AES) happens when the transport manager takes it in.
  transport_.Intake(std::move(request));
}

}  // namespace pylora
