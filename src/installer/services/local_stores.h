// The installer's entry points to its local databases and content fetchers, bound to this
// run: the databases live in the product's roaming "db" folder (RoamingDir(4)), the
// services at ServiceBaseUrl(), the cipher key is the analytics device id, and requests
// carry BuildEnvInfoJson(). Safe from any thread; each table object is for one thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "localdb/oem_table.h"
#include "localdb/service_fetchers.h"

namespace installer {

std::filesystem::path LocalDbDir();

// "OTable.db" (the stored update answers of SDK installs).
std::unique_ptr<oem::OemTable> OpenOemTable();
// Writes the package's install state (the JSON text of the state record) to
// "install_states.db". False when the database could not be written.
bool RecordInstallState(const std::string& package_name, const std::string& state_json);
// Sets the bit of the run's SDK product in "OemCounter" on the first call in the process.
void UpdateOemCounter();

std::optional<nlohmann::json> FetchZebRecall(const std::string& cmd, const std::string& bid,
                                             const nlohmann::json& listS);
data::KivoGroupCfg FetchKIVOGroupCfg(const std::string& scene);
// From memory, the app-detail service or "Configs.db" (see data::FetchAppDetail).
std::optional<data::AppDetail> FetchAppDetail(const std::string& package_name);

}  // namespace installer
