// The analytics client. Build one, start it with InitSDK, give it common parameters and
// getters, then Report events (a code and text parameters); each event becomes one flat text
// record that is encoded, stored and uploaded in the background. Report never waits on the
// network. The client owns its SDK log, its INI cache and its transport manager (with the
// manager thread and the upload workers); destroying it stops the transport and joins every
// thread it started. Whoever builds it owns it (the installer keeps one for the run).
// Report may be called from any thread; the common parameters and getters are not locked:
// set them before reporting starts and leave them alone while others report.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/tcp_client.h"
#include "pylora/ini_cache.h"
#include "pylora/pylora_config.h"
#include "pylora/sdk_log.h"
#include "pylora/transport_mgr.h"
#include "pylora/uploader.h"

namespace pylora {

struct ClientOptions {
  std::filesystem::path sdk_log_file;  // empty: SdkLog::DefaultFile()
  // The network the uploads go through; null: the system's.
  std::shared_ptr<platform::TcpNet> net;
  TransportOptions transport;  // its `net` is set from the one above
};

class PyloraClient {
 public:
  using Params = std::map<std::string, std::string>;
  using Getters = std::map<std::string, std::function<std::string()>>;

  explicit PyloraClient(ClientOptions options = {});
  // UninitSDK, then the SDK log's writer is joined.
  ~PyloraClient();
  PyloraClient(const PyloraClient&) = delete;
  PyloraClient& operator=(const PyloraClient&) = delete;

  // Keeps the configuration (debug mode swaps in the debug application key and leaves the
  // SDK log on; otherwise the log stays off), prepares the counter files and starts the
  // transport manager.
  void InitSDK(const PyloraConfig& config);
  // Stops the transport manager, waiting up to uninit_wait_ms for queued events. Events
  // reported afterwards go straight into the event store.
  void UninitSDK();

  // Merges sanitised values into the common parameters; adds "A3" (the device id) when absent.
  void set_common_params(const Params& params);
  const Params& common_params() const { return common_; }
  // Replaces the getters, which run on the reporting thread for every event.
  void set_common_param_getters(const Getters& getters) { getters_ = getters; }
  const Getters& common_param_getters() const { return getters_; }
  const PyloraConfig& config() const { return config_; }
  TransportMgr& transport() { return transport_; }

  void Report(const std::string& event_code, const Params& params, Pylora::RequestPriority priority = kNormal);

  // 32 lower-case hex digits, computed on the first call in the process (a fact of the
  // machine shared by every client).
  static const std::string& PyloraDeviceId();

 protected:
  // The event record: caller's parameters, then common parameters, then the fixed fields,
  // then the getters' values; a later step overwrites a key of an earlier one.
  Params PrepareParams(const std::string& event_code, const Params& params, int64_t event_time_ms);

 private:
  struct IniPaths {
    std::filesystem::path counter;    // PyloraConfig/<app key>.ini
    std::filesystem::path timestamp;  // DtConfig/<app key>.ini
  };

  ClientOptions options_;
  const std::string exe_name_;
  SdkLog log_;
  IniCache ini_;
  PyloraConfig config_;
  Params common_;
  Getters getters_;
  std::atomic<uint64_t> seq_{0};
  // Uploaders are stateless apart from the application key and the network, so every
  // request of one configuration shares the one InitSDK made.
  std::atomic<std::shared_ptr<PyloraUploader>> uploader_;
  std::atomic<std::shared_ptr<const IniPaths>> ini_paths_;
  TransportMgr transport_;  // last: stopped and joined before the rest goes
};

}  // namespace pylora
