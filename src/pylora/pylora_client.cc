#include "pylora/pylora_client.h"

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "base/settings.h"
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
struct IniPaths {
  fs::path counter;    // PyloraConfig/<app key>.ini
  fs::path timestamp;  // DtConfig/<app key>.ini
};

struct ClientState {
  PyloraConfig config;
  PyloraClient::Params common;
  PyloraClient::Getters getters;
  std::atomic<uint64_t> seq{0};
  // Uploaders are stateless apart from the application key, so every request of one
  // configuration shares the one InitSDK made.
  std::atomic<std::shared_ptr<PyloraUploader>> uploader;
  std::atomic<std::shared_ptr<const IniPaths>> ini_paths;
};

ClientState& State() {
  static ClientState* s = new ClientState();
  return *s;
}

// Never destroyed: reports on detached threads may still run while the process exits.
const std::string& ExeName() {
  static const std::string& name = *new std::string(platform::CurrentExePath().filename().string());
  return name;
}

fs::path IniPath(const char* folder, const std::string& app_key) {
  if (app_key.empty()) return {};
  fs::path dir = platform::RoamingAppDataDir() / "Marovin" / folder;
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir / (app_key + ".ini");
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void PyloraClient::InitSDK(const PyloraConfig& config) {
  ClientState& s = State();
  s.config = config;
  if (config.debug) {
    s.config.app_key = base::settings::Get(base::settings::kAnalyticsDebugAppKey);
    SdkLog::Instance().SetEnabled(true);
  } else {
    SdkLog::Instance().SetEnabled(false);
  }
  s.uploader.store(MakeUploader(s.config.uploader_type, s.config.app_key));
  s.ini_paths.store(std::make_shared<const IniPaths>(
      IniPaths{IniPath("PyloraConfig", s.config.app_key), IniPath("DtConfig", s.config.app_key)}));
  TransportMgr::Instance().Start(s.config);
  PYLORA_INFO("sdk init debug:{}, db path:{}", s.config.debug ? "true" : "false", s.config.storage_dir);
}

void PyloraClient::UninitSDK() { TransportMgr::Instance().Stop(); }

void PyloraClient::set_common_params(const Params& params) {
  ClientState& s = State();
  for (const auto& [k, v] : params) s.common[k] = SanitizeText(v);
  if (s.common.find("A3") == s.common.end()) s.common["A3"] = PyloraDeviceId();
  PYLORA_INFO("Live Debug Device Id: {}", s.common["A3"]);
}

const PyloraClient::Params& PyloraClient::common_params() { return State().common; }

void PyloraClient::set_common_param_getters(const Getters& getters) { State().getters = getters; }

const PyloraClient::Getters& PyloraClient::common_param_getters() { return State().getters; }

const PyloraConfig& PyloraClient::config() { return State().config; }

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
  ClientState& s = State();
  static const IniPaths& no_paths = *new IniPaths();  // never destroyed: detached reporters
  const std::shared_ptr<const IniPaths> paths = s.ini_paths.load();
  const IniPaths& ini = paths ? *paths : no_paths;

  // The fixed fields, in byte-wise key order.
  std::string time = std::to_string(event_time_ms);
  const std::string& device = PyloraDeviceId();
  std::string a100 = std::to_string(IniCache::Instance().Increment(ini.counter, ExeName(), "logid"));
  Entry fixed[] = {
      {"A100", std::move(a100)},
      {"A3", device},
      {"A34", time},
      {"A50", device},
      {"A67", ExeName()},
      {"A88", IniCache::Instance().Read(ini.timestamp, "seq_time", "timestamp")},
      {"A99", "Y"},
      {"event_code", event_code},
      {"event_time", time},
      {"log_id", NewLogId()},
      {"log_version", "1.1.2.3"},
      {"platform", "win"},
      {"report_count", "0"},
      {"seq", std::to_string(s.seq.fetch_add(1))},
  };

  std::vector<Entry> got;
  got.reserve(s.getters.size());
  for (const auto& [k, getter] : s.getters) got.emplace_back(k, Sanitized(getter ? getter() : std::string()));

  // One ordered pass over the four sorted sources; where several hold a key the later step
  // wins: caller < common parameters < fixed fields < getters. Each key is appended at the
  // end of the record, so nothing is compared twice.
  Params record;
  auto caller = params.begin();
  auto common = s.common.begin();
  Entry* fix = std::begin(fixed);
  auto getter = got.begin();
  for (;;) {
    std::string_view least;
    bool any = false;
    auto consider = [&](std::string_view k) {
      if (!any || k < least) least = k;
      any = true;
    };
    if (caller != params.end()) consider(caller->first);
    if (common != s.common.end()) consider(common->first);
    if (fix != std::end(fixed)) consider(fix->first);
    if (getter != got.end()) consider(getter->first);
    if (!any) break;
    const bool in_caller = caller != params.end() && caller->first == least;
    const bool in_common = common != s.common.end() && common->first == least;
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
      value = SanitizeText(caller->second);
    }
    if (in_caller) ++caller;
    if (in_common) ++common;
    if (in_fixed) ++fix;
    if (in_getters) ++getter;
    record.emplace_hint(record.end(), std::move(key), std::move(value));
  }
  return record;
}

void PyloraClient::Report(const std::string& event_code, const Params& params, Pylora::RequestPriority priority) {
  ClientState& s = State();
  int64_t now = NowMs();
  auto uploader = s.uploader.load();
  if (!uploader) uploader = MakeUploader(s.config.uploader_type, s.config.app_key);  // before InitSDK
  auto request = PyloraRequest::Make(event_code, PrepareParams(event_code, params, now), std::move(uploader));
  request->priority = priority;
  request->event_time_ms = now;
  // Encoding (record layout, gzip, AES) happens when the transport manager takes it in.
  TransportMgr::Instance().Intake(std::move(request));
}

}  // namespace pylora
