// One-shot HTTP requests over libcurl's easy interface: a POST (raw or JSON), a download
// straight into a file and a multipart file upload. Each call owns its handle, keeps no state
// and reports one "cgi_monitor" record (see CgiMonitor), except a download whose target file
// cannot be opened or an upload whose file cannot be read (those log one line instead).
// Transport failures are libcurl's codes (TransportError::Stack::kCurl). TLS is always verified; redirects follow the shared rules, and a connect
// time-out and a stall limit end a request that hangs (see tls_trust.h); a body cap and an
// overall deadline bound every request (see request_limits.h).
// Re-entrant: safe from any thread; each call blocks for the whole exchange.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "net/http_response.h"
#include "net/request_limits.h"

namespace net {

// Posts `body` with the caller's header lines ("Name: value"); body and header captured.
HttpResponse CurlPost(const std::string& url, const std::vector<std::string>& header_list, const std::string& body,
                      const RequestLimits& limits = ServiceRequestLimits());
// CurlPost with the service headers: an emptied "Content-Type", "Content-Length" and
// "Ual-Access-Businessid: pc_zeb".
HttpResponse CurlPostJson(const std::string& url, const std::string& body,
                          const RequestLimits& limits = ServiceRequestLimits());
// Writes the answer's body (whatever the status) into `file_path`. When the file cannot be
// opened no request is made and `file` says why. A write that fails during the transfer ends
// it with CURLE_WRITE_ERROR and `file` naming the error (ENOSPC: the disk is full); so does
// a close that reports a delayed write error.
// A body over the cap leaves the bytes up to the cap in the file; the caller removes it.
HttpResponse CurlDownload(const std::string& url, const std::filesystem::path& file_path,
                          const RequestLimits& limits = DownloadLimits(0));
// Uploads the file's bytes as the multipart part "file" (file name "data"); the answer's
// body is not captured. When the file cannot be read no request is made and `file` says why.
// The upload takes the download deadline.
HttpResponse CurlUploadFile(const std::string& url, const std::filesystem::path& file_path);

}  // namespace net
