// The fallback transport's helpers, used when a libcurl request failed: a POST whose answer
// is converted to UTF-8 text, and a GET into a file. Both report one "cgi_monitor" record.
// Status rule: the status is read as text, "404" when none came, then taken as a number; so
// a request that never reached a server reports 404 with the error in `transport`
// (TransportError::Stack::kFallback, a WinHttpError).
// Re-entrant: safe from any thread; each call blocks for the whole exchange.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "net/http_response.h"
#include "net/request_limits.h"
#include "net/win_http_requester.h"

namespace net {

// POST with "Content-Length", "Content-Type: <content_type>" and "Ual-Access-Businessid".
HttpResponse WinHttpPost(const std::string& url, const std::string& body, const std::string& content_type,
                         const RequestLimits& limits = ServiceRequestLimits());

// GET; the body of the final answer is written to `file_path` as it arrives, whatever the
// status (no file when there is no body). A redirect chain that breaks the rules, or a final
// answer of 300..399, fails with kWinHttpRedirectFailed. An announced length beyond the free
// space of the file's volume fails before anything is written (`file` with ENOSPC, and a log
// line); a file that cannot be opened, written or closed ends the exchange with `file` naming
// the error and no transport error. A body over the cap leaves the bytes received so far;
// the caller removes the file.
HttpResponse WinHttpDownload(const std::string& url, const std::filesystem::path& file_path,
                             ProgressCallback progress = {}, std::optional<WinHttpTimeouts> timeouts = std::nullopt,
                             const RequestLimits& limits = DownloadLimits(0));

// "404" when empty, then base 10; text that is no number gives 0.
int32_t StatusFromText(const std::string& status_text);

}  // namespace net
