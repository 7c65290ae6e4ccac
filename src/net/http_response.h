// The result of every one-shot HTTP helper, returned by value. Success rule used by all
// callers: status below 400, no transport error and, where an answer is expected, a body.
#pragma once

#include <cstdint>
#include <string>

namespace net {

struct HttpResponse {
  std::string body;    // response body (UTF-8 text for the POST helpers); empty for downloads
  std::string header;  // status line and header lines, CR LF separated
  int32_t http_code = 0;
  // libcurl's CURLcode for the libcurl helpers; the fallback transport's error number
  // (WinHttpError) for the fallback helpers; errno when a local file could not be used.
  int32_t error_code = 0;

  bool Succeeded(bool need_body) const {
    return http_code < 400 && error_code == 0 && (!need_body || !body.empty());
  }
};

}  // namespace net
