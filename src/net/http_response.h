// The result of every one-shot HTTP helper, returned by value. Three things can go wrong and
// each has its own field: the transport (libcurl or the fallback stack) gave up, the server
// answered with an error status, or the local file the body goes to (or comes from) failed.
// Success rule used by all callers: status below 400, neither error and, where an answer is
// expected, a body.
#pragma once

#include <cstdint>
#include <string>

#include "platform/status.h"

namespace net {

// Why the transport gave up, tagged with the stack whose code it is: a libcurl CURLcode or
// the fallback transport's error number (WinHttpError). kNone: the exchange ran its course
// (whatever the status).
struct TransportError {
  enum class Stack : uint8_t { kNone, kCurl, kFallback };
  Stack stack = Stack::kNone;
  int32_t code = 0;

  bool failed() const { return stack != Stack::kNone; }
  // The transport's time limits ended the exchange (the deadline, the stall limit, the
  // connect time-out).
  bool timed_out() const;

  static TransportError Curl(int32_t curl_code);  // CURLE_OK (0) gives kNone
  static TransportError Fallback(uint32_t win_http_error);  // 0 gives kNone
};

struct HttpResponse {
  std::string body;    // response body (UTF-8 text for the POST helpers); empty for downloads
  std::string header;  // status line and header lines, CR LF separated
  int32_t http_code = 0;
  TransportError transport;
  // The local file the body was written to or the upload read from; `file.error` is the errno
  // of the call that failed (ENOSPC for a full disk).
  platform::Status file;

  bool Succeeded(bool need_body) const { return http_code < 400 && error_code() == 0 && (!need_body || !body.empty()); }
  // The failure as one number, the way logs, detail codes and "cgi_monitor" events report it:
  // the transport's code when the transport failed, else the file's errno, else 0. On its own
  // it cannot tell a libcurl time-out (28) from a full disk (ENOSPC, 28): ask timed_out() or
  // disk_full().
  int32_t error_code() const;
  bool timed_out() const { return transport.timed_out(); }
  bool disk_full() const;
};

}  // namespace net
