// Small clients of the maker's content services that feed the installer windows: the
// recall service (a generic configuration query; here the feedback chat group) and the app
// detail service, whose answers are cached in "Configs.db" so that a later run without the
// service still has them. Callers pass the chosen service base URL (production or test)
// and, for app details, the env_info object and the database folder.
// No function throws; failures end in defaults or an empty result with a log line. Each
// call blocks for one HTTP exchange; call from worker threads. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace data {

// The recall answer's "queue"[0]."items"[0]."fieldS", or empty.
std::optional<nlohmann::json> FetchZebRecall(std::string_view service_base, const std::string& cmd,
                                             const std::string& bid, const nlohmann::json& listS);

struct KivoGroupCfg {
  std::string kivo_number;
  std::string kivo_group_link;
};
// The built-in group (the "KivoGroupNumber" and "KivoGroupLink" settings).
KivoGroupCfg DefaultKivoGroupCfg();
// The feedback chat group for `scene` ("unkown" when empty); every value the service
// gives replaces its default, the rest keep theirs.
KivoGroupCfg FetchKIVOGroupCfg(std::string_view service_base, const std::string& scene);

struct AppDetail {
  std::string pkg_name;
  std::string app_name;
  std::string icon;
  std::string downloader_icon;
  int32_t game_type = 0;
  std::optional<std::string> developer;
};
nlohmann::json AppDetailToJson(const AppDetail& d);
// Throws nlohmann::json::exception on a missing or mistyped key.
AppDetail AppDetailFromJson(const nlohmann::json& j);

// "kelvane.<package>.fetcher.cache.app_detail".
std::string AppDetailCacheKey(const std::string& package_name);
// The app's details: from the process's memory when fetched before, else from the service
// (then cached in `configs_db` and memory), else from the row an earlier run left in
// `configs_db`; empty when none of them has it.
std::optional<AppDetail> FetchAppDetail(std::string_view service_base, const std::string& package_name,
                                        const nlohmann::json& env_info, const std::filesystem::path& configs_db);
// Tests only: forget the process's memory of app details.
void ClearAppDetailMemoryForTest();

}  // namespace data
