/*
 * Builds the update-service request body and sends it, first with repeated libcurl posts and then
 * once through WinHTTP, reading the answer into the release's components. The request combines the
 * device id, the channel from the run configuration and the environment facts. Failures at each
 * stage leave their codes in the shared run configuration, which the caller reads after an empty
 * result. BuildClientUpdateRequest can throw while the environment JSON is dumped, which
 * RequestClientUpdateInfo catches.
 */
#include "installer/client_update_fetcher.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/logger.h"
#include "base/settings.h"
#include "installer/env_info_object.h"
#include "installer/global_config.h"
#include "installer/service_endpoints.h"
#include "net/curl_http.h"
#include "net/service_answers.h"
#include "net/win_http.h"
#include "pylora/pylora_client.h"

namespace installer {

std::string BuildClientUpdateRequest(const nlohmann::json& env_info) {
  nlohmann::json request{
      {"guid", pylora::PyloraClient::PyloraDeviceId()},
      {"scene", 2},
      {"supply_channel", Config().channel_id},
      {"oem_type", 0},
      {"env_info", env_info},
  };
  return request.dump();
}

std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(const RetryWait& wait) {
  GlobalConfig& config = Config();
  std::string body;
  try {
    body = BuildClientUpdateRequest(BuildEnvInfoJson());
  } catch (const std::exception& e) {
    KLOG("post data json dump fail, message: {}", e.what());
    config.error_code = 104;
    return std::nullopt;
  }
  const std::string url = ServiceUrl("/v3/pczeb_client_update");
  // A negative setting is clamped to zero, so a misconfigured pause means retrying at once rather
  // than waiting a negative duration.
  const auto pause = std::chrono::milliseconds(std::max<int64_t>(0, base::settings::Get(base::settings::kUpdateRetryPauseMs)));

  // False when the run was stopped: then no further attempt of either transport is made.
  auto go_on = [&](std::chrono::milliseconds d) {
    if (wait) return wait(d);
    std::this_thread::sleep_for(d);
    return true;
  };
  auto stopped = [&] {
    KLOG("update request stopped");
    config.error_code = 102;
    return std::nullopt;
  };

  net::HttpResponse r;
  bool ok = false;
  // Every failed attempt, the fifteenth included, is followed by a pause, so the fallback starts
  // one pause after the last libcurl failure; a stop during any pause ends the query before the
  // fallback.
  for (int attempt = 0; attempt < 15 && !ok; ++attempt) {
    r = net::CurlPostJson(url, body);
    KLOG("retry update api, http code: {} error code: {}", r.http_code, r.error_code);
    ok = r.Succeeded(true);
    if (!ok && !go_on(pause)) return stopped();
  }
  if (!ok) {
    // The codes are saved before the libcurl failure is recorded so that a successful fallback can
    // put them back; detail codes 2 and 3 are written only when the fallback fails too.
    const int32_t code_before = config.error_code, detail0_before = config.detail_code_0, detail1_before = config.detail_code_1;
    config.error_code = 1;
    config.detail_code_0 = r.http_code;
    config.detail_code_1 = r.error_code;
    KLOG("curl post error, httpcode {}, errorcode {}", r.http_code, r.error_code);
    r = net::WinHttpPost(url, body, "");
    if (!r.Succeeded(true)) {
      config.detail_code_2 = r.http_code;
      config.detail_code_3 = r.error_code;
      KLOG("winhttp post error, httpcode {}, errorcode {}", r.http_code, r.error_code);
      return std::nullopt;
    }
    // The fallback answered: the query succeeded, and so does the run as far as it is concerned.
    config.error_code = code_before;
    config.detail_code_0 = detail0_before;
    config.detail_code_1 = detail1_before;
  }

  net::UpdateAnswer answer = net::ReadUpdateAnswer(r.body);
  switch (answer.status) {
    case net::UpdateAnswer::Status::kOk:
      return std::move(answer.info);
    case net::UpdateAnswer::Status::kParseError:
      KLOG("json parse fail, {}", answer.error);
      break;
    case net::UpdateAnswer::Status::kCodeNotZero:
    case net::UpdateAnswer::Status::kNoComponents:
      break;
  }
  // A parse error, a nonzero service code and an answer without components all end here with the
  // same result code; only the parse error is logged.
  config.error_code = 6;
  return std::nullopt;
}

}  // namespace installer
