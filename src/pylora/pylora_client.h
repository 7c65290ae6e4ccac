// The analytics client. Start it once with InitSDK, give it process-wide common parameters
// and getters, then Report events (a code and text parameters); each event becomes one flat
// text record that is encoded, stored and uploaded in the background. Report never waits on
// the network. Report may be called from any thread; the common parameters and getters are
// not locked: set them before reporting starts and leave them alone while others report.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "pylora/pylora_config.h"

namespace pylora {

class PyloraClient {
 public:
  using Params = std::map<std::string, std::string>;
  using Getters = std::map<std::string, std::function<std::string()>>;

  PyloraClient() = delete;

  // Keeps the configuration (debug mode swaps in the debug application key and leaves the
  // SDK log on; otherwise the log stays off), prepares the counter files and starts the
  // transport manager.
  static void InitSDK(const PyloraConfig& config);
  // Stops the transport manager, waiting up to uninit_wait_ms for queued events.
  static void UninitSDK();

  // Merges sanitised values into the common parameters; adds "A3" (the device id) when absent.
  static void set_common_params(const Params& params);
  static const Params& common_params();
  // Replaces the getters, which run on the reporting thread for every event.
  static void set_common_param_getters(const Getters& getters);
  static const Getters& common_param_getters();
  static const PyloraConfig& config();

  static void Report(const std::string& event_code, const Params& params,
                     Pylora::RequestPriority priority = kNormal);

  // 32 lower-case hex digits, computed on the first call in the process.
  static const std::string& PyloraDeviceId();

 protected:
  // The event record: caller's parameters, then common parameters, then the fixed fields,
  // then the getters' values; a later step overwrites a key of an earlier one.
  static Params PrepareParams(const std::string& event_code, const Params& params, int64_t event_time_ms);
};

}  // namespace pylora
