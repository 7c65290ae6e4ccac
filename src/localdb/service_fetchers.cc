/*
 * Fetches small configuration answers from the content services by HTTP POST and turns them into
 * plain structs. FetchZebRecall builds the recall request and returns the field list from its
 * answer. FetchKIVOGroupCfg sends one such query and lays what comes back over the built-in group
 * settings. FetchAppDetail looks in a process-wide map guarded by a mutex, then asks the service,
 * and keeps a success both in the map and as a JSON row in the config table. When the service
 * gives nothing usable, it falls back to that row.
 */
#include "localdb/service_fetchers.h"

#include <cctype>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/guid.h"
#include "base/logger.h"
#include "base/settings.h"
#include "localdb/config_table.h"
#include "net/curl_http.h"
#include "net/service_answers.h"
#include "net/service_url.h"

namespace data {
namespace {

using nlohmann::json;

// Guards g_app_details; it is held only around map access, never across the HTTP exchange or the
// database work.
std::mutex g_app_mu;
// Successful app details by package name for the life of the process; entries are only added, and
// only ClearAppDetailMemoryForTest removes them.
std::map<std::string, AppDetail> g_app_details;

using net::AnswerString;
using net::kMaxAnswerNameLength;
using net::kMaxAnswerUrlLength;
// The recall answer's "content" is a JSON text of its own; only its fields are kept.
constexpr size_t kContentLength = 64 * 1024;

}  // namespace

std::optional<json> FetchZebRecall(std::string_view service_base, const std::string& cmd, const std::string& bid,
                                   const json& listS) {
  // Each request carries a fresh GUID as its requestId; the business id goes both into the
  // condition and into the Ual-Access-Businessid header.
  json request{{"condition", {{"bid", bid}, {"listS", listS}}},
               {"reqHead", {{"cmd", cmd}, {"requestId", base::NewGuid(false)}}}};
  const std::string body = request.dump();
  std::vector<std::string> headers = {
      "Content-Type: application/json",
      fmt::format("Content-Length: {}", body.size()),
      fmt::format("Ual-Access-Businessid: {}", bid),
  };
  net::HttpResponse r = net::CurlPost(net::JoinServiceUrl(service_base, "/pczebopen/pczeb_recall"), headers, body);
  if (!r.Succeeded(true)) {
    KLOG("curl request fail, error_code: {}, http_code: {}", r.error_code(), r.http_code);
    return std::nullopt;
  }
  try {
    json answer = json::parse(r.body);
    // Each at() throws when its key or index is missing, so an answer without a first queue entry
    // or item ends in the catch below as nullopt.
    return answer.at("queue").at(0).at("items").at(0).at("fieldS");
  } catch (const std::exception& e) {
    KLOG("json parse fail, message: {}", e.what());
    return std::nullopt;
  }
}

KivoGroupCfg DefaultKivoGroupCfg() {
  return {base::settings::Get(base::settings::kKivoGroupNumber), base::settings::Get(base::settings::kKivoGroupLink)};
}

namespace {
// A link the desktop may open: http or https with a host, no blanks or control bytes.
bool IsWebLink(std::string_view link) {
  for (unsigned char c : link)
    if (c <= 0x20 || c == 0x7f) return false;
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    if (link.size() <= scheme.size()) continue;
    bool same = true;
    for (size_t i = 0; i < scheme.size(); ++i)
      same = same && std::tolower(static_cast<unsigned char>(link[i])) == scheme[i];
    if (same) return link[scheme.size()] != '/';
  }
  return false;
}
}  // namespace

KivoGroupCfg FetchKIVOGroupCfg(std::string_view service_base, const std::string& scene) {
  KivoGroupCfg cfg = DefaultKivoGroupCfg();
  json listS{{"scene", {{"repStr", json::array({scene.empty() ? std::string("unkown") : scene})}}},
             {"error_code", {{"repStr", json::array({"0"})}}}};
  auto result = FetchZebRecall(service_base, "RecallBbsFeedbackCfg", "zebpcclient", listS);
  if (!result) return cfg;
  try {
    // The recall field list holds "content" as JSON text, which is parsed again here; only its
    // first element is read.
    json content = json::parse(AnswerString(*result, "content", kContentLength));
    const json& first = content.at(0);
    const json& number = first.at("kivo_number");
    if (!number.is_number()) throw json::type_error::create(302, "key \"kivo_number\" must be a number", &number);
    // Integers keep their JSON spelling; floats go through fmt instead. The number is stored
    // before the link is read, so a throw further on still keeps it.
    cfg.kivo_number = number.is_number_float() ? fmt::format("{}", number.get<double>()) : number.dump();
    std::string link = AnswerString(first, "kivo_group_link", kMaxAnswerUrlLength);
    // A link that fails IsWebLink keeps the default; an empty one does so without a log line.
    if (IsWebLink(link)) cfg.kivo_group_link = std::move(link);
    else if (!link.empty()) KLOG("FetchKIVOGroupCfg: the group link is not a web link, kept the built-in one");
  } catch (const std::exception& e) {
    KLOG("FetchKIVOGroupCfg json parse error, {}", e.what());
  }
  return cfg;
}

json AppDetailToJson(const AppDetail& d) {
  json j{{"pkg_name", d.pkg_name},
         {"app_name", d.app_name},
         {"icon", d.icon},
         {"downloader_icon", d.downloader_icon},
         {"game_type", d.game_type}};
  // Leaving developer out when unset lets AppDetailFromJson, which checks contains(), restore it
  // as unset.
  if (d.developer) j["developer"] = *d.developer;
  return j;
}

AppDetail AppDetailFromJson(const json& j) {
  AppDetail d;
  d.pkg_name = AnswerString(j, "pkg_name", kMaxAnswerNameLength);
  d.app_name = AnswerString(j, "app_name", kMaxAnswerNameLength);
  d.icon = AnswerString(j, "icon", kMaxAnswerUrlLength);
  d.downloader_icon = AnswerString(j, "downloader_icon", kMaxAnswerUrlLength);
  const json& type = j.at("game_type");
  // game_type must be an integer that fits int32_t; for example 3000000000 is rejected here rather
  // than wrapped by the cast.
  if (!type.is_number_integer() || type.get<int64_t>() < INT32_MIN || type.get<int64_t>() > INT32_MAX)
    throw json::type_error::create(302, "key \"game_type\" must be a 32-bit integer", &type);
  d.game_type = static_cast<int32_t>(type.get<int64_t>());
  if (j.contains("developer")) d.developer = AnswerString(j, "developer", kMaxAnswerNameLength);
  return d;
}

std::string AppDetailCacheKey(const std::string& package_name) {
  return fmt::format("kelvane.{}.fetcher.cache.app_detail", package_name);
}

std::optional<AppDetail> FetchAppDetail(std::string_view service_base, const std::string& package_name,
                                        const json& env_info, const std::filesystem::path& configs_db) {
  {
    std::lock_guard<std::mutex> lock(g_app_mu);
    if (auto it = g_app_details.find(package_name); it != g_app_details.end()) return it->second;
  }
  config_table::ConfigTable table(configs_db);
  const std::string key = AppDetailCacheKey(package_name);

  json request{{"env_info", env_info}, {"pkg_name", package_name}};
  net::HttpResponse r =
      net::CurlPostJson(net::JoinServiceUrl(service_base, "/pc_zeb_client/pczeb_get_app_detail"), request.dump());
  if (r.Succeeded(true)) {
    try {
      json answer = json::parse(r.body);
      const json& d = answer.at("data");
      // No "apps", or no entry for this package, is not an error: control falls through to the
      // stored row.
      if (d.contains("apps")) {
        const json& apps = d.at("apps");
        if (!apps.is_object()) throw json::type_error::create(302, "key \"apps\" must be an object", &apps);
        if (apps.contains(package_name)) {
          AppDetail detail = AppDetailFromJson(apps.at(package_name));
          config_table::ConfigRow row;
          row.key = key;
          row.value = AppDetailToJson(detail).dump();
          // The row is written before memory is updated, and the lock is taken only now, after the
          // database work.
          table.set(row);
          std::lock_guard<std::mutex> lock(g_app_mu);
          g_app_details[package_name] = detail;
          return detail;
        }
      }
    } catch (const std::exception& e) {
      KLOG("json parse fail, message: {}", e.what());
    }
  } else {
    KLOG("curl request fail, error_code: {}, http_code: {}", r.error_code(), r.http_code);
  }

  // Reached after any failure. A row read here is not put into memory, so the next call asks the
  // service again.
  auto row = table.get(key);
  if (!row) return std::nullopt;
  try {
    return AppDetailFromJson(json::parse(row->value));
  } catch (const std::exception& e) {
    KLOG("cached app detail unreadable: {}", e.what());
    return std::nullopt;
  }
}

void ClearAppDetailMemoryForTest() {
  std::lock_guard<std::mutex> lock(g_app_mu);
  g_app_details.clear();
}

}  // namespace data
