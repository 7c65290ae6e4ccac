/*
 * Builds the per-request limits from the settings and writes the log lines for a request that
 * broke them.
 */
#include "net/request_limits.h"

#include <algorithm>

#include "base/logger.h"
#include "base/settings.h"

namespace net {
namespace {

// The setting is clamped to 1 s..7 days before conversion, so a setting of 0 gives a 1 s deadline
// and these makers never return the "no deadline" value 0.
std::chrono::milliseconds SecondsSetting(const base::settings::NumberSetting& s) {
  return std::chrono::seconds(std::clamp<int64_t>(base::settings::Get(s), 1, 7 * 24 * 3600));
}

}  // namespace

RequestLimits ServiceRequestLimits() {
  return RequestLimits{kServiceAnswerMaxBytes, SecondsSetting(base::settings::kHttpRequestDeadlineSeconds)};
}

RequestLimits DownloadLimits(uint64_t max_body_bytes) {
  return RequestLimits{max_body_bytes, SecondsSetting(base::settings::kHttpDownloadDeadlineSeconds)};
}

void LogBodyTooLarge(const std::string& url, const RequestLimits& limits, uint64_t announced_or_received) {
  KLOG("request to {} refused: the answer has over {} bytes (at least {}), more than such an answer may have", url,
       limits.max_body_bytes, announced_or_received);
}

void LogDeadlinePassed(const std::string& url, const RequestLimits& limits) {
  KLOG("request to {} ended: no complete answer within its deadline of {} ms", url, limits.deadline.count());
}

}  // namespace net
