#include "pylora/pylora_client.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/guid.h"
#include "base/settings.h"
#include "platform/process.h"
#include "platform/shell_folders.h"
#include "pylora/device_id.h"
#include "pylora/ini_cache.h"
#include "pylora/pylora_request.h"
#include "pylora/sdk_log.h"
#include "pylora/text_sanitize.h"
#include "pylora/transport_mgr.h"

namespace pylora {
namespace fs = std::filesystem;

namespace {
struct ClientState {
  PyloraConfig config;
  PyloraClient::Params common;
  PyloraClient::Getters getters;
  std::atomic<uint64_t> seq{0};
  std::mutex paths_mu;
  fs::path counter_ini;    // PyloraConfig/<app key>.ini
  fs::path timestamp_ini;  // DtConfig/<app key>.ini
};

ClientState& State() {
  static ClientState* s = new ClientState();
  return *s;
}

const std::string& ExeName() {
  static const std::string name = platform::CurrentExePath().filename().string();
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
  {
    std::lock_guard lock(s.paths_mu);
    s.counter_ini = IniPath("PyloraConfig", s.config.app_key);
    s.timestamp_ini = IniPath("DtConfig", s.config.app_key);
  }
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

PyloraClient::Params PyloraClient::PrepareParams(const std::string& event_code, const Params& params,
                                                  int64_t event_time_ms) {
  ClientState& s = State();
  Params record;
  for (const auto& [k, v] : params) record[k] = SanitizeText(v);
  for (const auto& [k, v] : s.common) record[k] = v;

  fs::path counter_ini, timestamp_ini;
  {
    std::lock_guard lock(s.paths_mu);
    counter_ini = s.counter_ini;
    timestamp_ini = s.timestamp_ini;
  }
  std::string time = std::to_string(event_time_ms);
  const std::string& device = PyloraDeviceId();
  record["event_time"] = time;
  record["event_code"] = event_code;
  record["seq"] = std::to_string(s.seq.fetch_add(1));
  record["log_version"] = "1.1.2.3";
  record["log_id"] = base::NewGuid(false);
  record["report_count"] = "0";
  record["platform"] = "win";
  record["A3"] = device;
  record["A34"] = time;
  record["A99"] = "Y";
  record["A100"] = std::to_string(IniCache::Instance().Increment(counter_ini, ExeName(), "logid"));
  record["A50"] = device;
  record["A67"] = ExeName();
  record["A88"] = IniCache::Instance().Read(timestamp_ini, "seq_time", "timestamp");

  for (const auto& [k, getter] : s.getters) record[k] = SanitizeText(getter ? getter() : std::string());
  return record;
}

void PyloraClient::Report(const std::string& event_code, const Params& params, Pylora::RequestPriority priority) {
  int64_t now = NowMs();
  Params record = PrepareParams(event_code, params, now);
  auto request = PyloraRequest::Make(event_code, std::move(record), MakeUploader(State().config.uploader_type,
                                                                                 State().config.app_key));
  if (!request->Encode(3)) {
    PYLORA_WARN("MakePyloraRequest FAILED. event_code: {}", event_code);
    return;
  }
  request->priority = priority;
  request->event_time_ms = now;
  TransportMgr::Instance().Intake(std::move(request));
}

}  // namespace pylora
