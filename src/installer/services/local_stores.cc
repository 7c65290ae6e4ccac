/*
 * Thin bindings that supply this run's database folder, service base URL and analytics device id,
 * then delegate to the localdb and data libraries.
 */
#include "installer/services/local_stores.h"

#include "base/logger.h"
#include "installer/services/env_info_object.h"
#include "installer/run/global_config.h"
#include "installer/engine/product_locations.h"
#include "installer/services/service_endpoints.h"
#include "localdb/install_state_table.h"
#include "pylora/pylora_client.h"

namespace installer {

std::filesystem::path LocalDbDir() { return ProductLocations::Current().RoamingDir(4); }

std::unique_ptr<oem::OemTable> OpenOemTable() {
  return std::make_unique<oem::OemTable>(LocalDbDir(), pylora::PyloraClient::PyloraDeviceId());
}

bool RecordInstallState(const std::string& package_name, const std::string& state_json) {
  // The table is opened on each call and dropped on return, so nothing stays open between writes.
  localdb::InstallStateTable table(LocalDbDir());
  return table.Set(package_name, state_json);
}

void UpdateOemCounter() { oem::UpdateOemCounterOnce(Config().sdk_product); }

std::optional<nlohmann::json> FetchZebRecall(const std::string& cmd, const std::string& bid,
                                             const nlohmann::json& listS) {
  return data::FetchZebRecall(ServiceBaseUrl(), cmd, bid, listS);
}

data::KivoGroupCfg FetchKIVOGroupCfg(const std::string& scene) { return data::FetchKIVOGroupCfg(ServiceBaseUrl(), scene); }

std::optional<data::AppDetail> FetchAppDetail(const std::string& package_name) {
  nlohmann::json env_info;
  try {
    // If building the environment JSON throws, the failure is only logged. The request still goes
    // out, with env_info left as a null JSON value.
    env_info = BuildEnvInfoJson();
  } catch (const std::exception& e) {
    KLOG("env info fail: {}", e.what());
  }
  // Configs.db in the same folder is passed to the fetcher as the local store it may answer from.
  return data::FetchAppDetail(ServiceBaseUrl(), package_name, env_info, LocalDbDir() / "Configs.db");
}

}  // namespace installer
