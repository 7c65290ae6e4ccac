// Bounds of one helper request: the size of the answer's body and the time the whole exchange
// may take (on the fallback transport, all its attempts together). A body over the cap or an
// exchange past its deadline ends the request with a log line; libcurl then reports
// CURLE_FILESIZE_EXCEEDED or CURLE_OPERATION_TIMEDOUT, the fallback transport
// kErrorFileTooLarge or kWinHttpTimeout. Plain values; the makers read settings on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace net {

struct RequestLimits {
  uint64_t max_body_bytes = 0;            // 0: no cap
  std::chrono::milliseconds deadline{0};  // 0: none

  bool BodyTooLarge(uint64_t bytes) const { return max_body_bytes != 0 && bytes > max_body_bytes; }
};

// Cap of every answer of the maker's services (JSON of a few KiB in practice).
inline constexpr uint64_t kServiceAnswerMaxBytes = 4ull << 20;

// Service requests: kServiceAnswerMaxBytes and the "HttpRequestDeadlineSeconds" setting.
RequestLimits ServiceRequestLimits();
// File downloads: `max_body_bytes` (0: none beyond the free space) and the
// "HttpDownloadDeadlineSeconds" setting.
RequestLimits DownloadLimits(uint64_t max_body_bytes);

// The log lines of a request that broke its limits.
void LogBodyTooLarge(const std::string& url, const RequestLimits& limits, uint64_t announced_or_received);
void LogDeadlinePassed(const std::string& url, const RequestLimits& limits);

}  // namespace net
