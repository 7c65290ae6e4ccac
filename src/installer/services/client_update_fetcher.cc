/*
 * Asks the update service for the release's components. It builds a JSON body from the environment
 * info and posts it over libcurl up to 15 times, pausing after each failure, then tries once over
 * WinHttp before parsing the answer. Every failure comes back as a StepResult inside
 * UpdateInfoResult instead of an exception. A caller-supplied wait can stop the retries between
 * attempts.
 */
#include "installer/services/client_update_fetcher.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/logger.h"
#include "base/settings.h"
#include "installer/services/env_info_object.h"
#include "installer/run/global_config.h"
#include "installer/engine/install_result.h"
#include "installer/services/service_endpoints.h"
#include "net/curl_http.h"
#include "net/service_answers.h"
#include "net/win_http.h"
#include "pylora/pylora_client.h"

namespace installer {

// nlohmann::json objects keep their keys sorted, so the dump lists them in ascending order
// whatever the order written here.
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

UpdateInfoResult RequestClientUpdateInfo(const RetryWait& wait) {
  auto failed = [](StepResult r) { return UpdateInfoResult{std::nullopt, std::move(r)}; };
  std::string body;
  try {
    body = BuildClientUpdateRequest(BuildEnvInfoJson());
  } catch (const std::exception& e) {
    KLOG("post data json dump fail, message: {}", e.what());
    return failed(StepResult::Fail(InstallResult::kRequestNotSerializable));
  }
  const std::string url = ServiceUrl("/v3/pczeb_client_update");
  // A negative setting is clamped to 0, for example -5 gives no pause.
  const auto pause = std::chrono::milliseconds(std::max<int64_t>(0, base::settings::Get(base::settings::kUpdateRetryPauseMs)));

  // False when the run was stopped: then no further attempt of either transport is made.
  auto go_on = [&](std::chrono::milliseconds d) {
    if (wait) return wait(d);
    std::this_thread::sleep_for(d);
    return true;
  };

  net::HttpResponse r;
  bool ok = false;
  // The pause also follows the 15th failed attempt, so a stop at that point returns kStoppedByUser
  // without trying the fallback.
  for (int attempt = 0; attempt < 15 && !ok; ++attempt) {
    r = net::CurlPostJson(url, body);
    KLOG("retry update api, http code: {} error code: {}", r.http_code, r.error_code());
    ok = r.Succeeded(true);
    if (!ok && !go_on(pause)) {
      KLOG("update request stopped");
      return failed(StepResult::Fail(InstallResult::kStoppedByUser));
    }
  }
  if (!ok) {
    // Kept only when the fallback fails too: an answer over the fallback is a success.
    StepResult unreachable = StepResult::Fail(InstallResult::kUpdateServiceUnreachable);
    unreachable.details[0] = r.http_code;
    unreachable.details[1] = r.error_code();
    KLOG("curl post error, httpcode {}, errorcode {}", r.http_code, r.error_code());
    r = net::WinHttpPost(url, body, "");
    if (!r.Succeeded(true)) {
      unreachable.details[2] = r.http_code;
      unreachable.details[3] = r.error_code();
      KLOG("winhttp post error, httpcode {}, errorcode {}", r.http_code, r.error_code());
      return failed(std::move(unreachable));
    }
  }

  // r holds the body from whichever transport succeeded.
  net::UpdateAnswer answer = net::ReadUpdateAnswer(r.body);
  switch (answer.status) {
    case net::UpdateAnswer::Status::kOk:
      return UpdateInfoResult{std::move(answer.info), StepResult::Ok()};
    case net::UpdateAnswer::Status::kParseError:
      KLOG("json parse fail, {}", answer.error);
      break;
    // These two statuses give the same unusable result as a parse error, but without a log line.
    case net::UpdateAnswer::Status::kCodeNotZero:
    case net::UpdateAnswer::Status::kNoComponents:
      break;
  }
  return failed(StepResult::Fail(InstallResult::kUpdateAnswerUnusable));
}

}  // namespace installer
