/*
 * Classifies a response's failure: a transport code tagged by the stack that produced it, else a
 * local file error, else zero.
 */
#include "net/http_response.h"

#include <curl/curl.h>

#include <cerrno>

#include "net/win_http_requester.h"

namespace net {

bool TransportError::timed_out() const {
  switch (stack) {
    case Stack::kCurl: return code == CURLE_OPERATION_TIMEDOUT;
    case Stack::kFallback: return code == static_cast<int32_t>(kWinHttpTimeout);
    case Stack::kNone: return false;
  }
  return false;
}

TransportError TransportError::Curl(int32_t curl_code) {
  // A zero code means success and yields a default TransportError.
  return curl_code == CURLE_OK ? TransportError{} : TransportError{Stack::kCurl, curl_code};
}

TransportError TransportError::Fallback(uint32_t win_http_error) {
  return win_http_error == 0 ? TransportError{} : TransportError{Stack::kFallback, static_cast<int32_t>(win_http_error)};
}

int32_t HttpResponse::error_code() const {
  if (transport.failed()) return transport.code;
  // A file failure that carries no errno still reports EIO, so error_code is never zero after one.
  if (!file.ok()) return file.error != 0 ? file.error : EIO;
  return 0;
}

bool HttpResponse::disk_full() const { return !file.ok() && (file.error == ENOSPC || file.error == EDQUOT); }

}  // namespace net
