// WinHttpRequester: one HTTP exchange of the fallback transport, an HTTP stack independent
// of libcurl (cpp-httplib over OpenSSL). Up to three attempts without pause; after a failed
// send the user's proxy (http_proxy / https_proxy / no_proxy) is tried; TLS is verified like
// every other request (see tls_trust.h). Redirects are followed up to kMaxRedirects times, to
// http(s) only and never from https to http; a chain that breaks a rule, or a final answer
// of 300..399, fails with kWinHttpRedirectFailed. Errors are reported with the numbers the
// Windows HTTP service uses (WinHttpError), so logs and events read the same on every system.
// With set_limits(), the attempts together end at the deadline (kWinHttpTimeout) and a body
// over the cap ends the exchange without a further attempt (kErrorFileTooLarge).
// One object per request, used by one thread; never reused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "net/request_limits.h"

namespace net {

enum WinHttpError : uint32_t {
  kErrorPathNotFound = 3,           // empty URL
  kErrorInvalidParameter = 87,      // method other than GET or POST
  kErrorInsufficientBuffer = 122,   // host name over 260 or path and query over 1300 characters
  kErrorFileTooLarge = 223,         // the answer's body is over the request's cap
  kWinHttpTimeout = 12002,
  kWinHttpInternalError = 12004,
  kWinHttpInvalidUrl = 12005,
  kWinHttpUnrecognizedScheme = 12006,
  kWinHttpNameNotResolved = 12007,
  kWinHttpOperationCancelled = 12017,
  kWinHttpCannotConnect = 12029,
  kWinHttpConnectionError = 12030,
  kWinHttpRedirectFailed = 12156,
  kWinHttpSecureFailure = 12175,
};

// Milliseconds; 0 means no limit. The name lookup happens inside the connect limit. The
// receive limit is the longest wait for the next bytes of the answer: a stall that long ends
// the attempt. Without set_timeouts() the send and receive limits come from the
// "HttpStallSeconds" setting.
struct WinHttpTimeouts {
  int32_t resolve_ms = 0;
  int32_t connect_ms = 60000;
  int32_t send_ms = 30000;
  int32_t receive_ms = 30000;
};

// Receives received × 100 / announced length, before each body chunk and once at the end.
using ProgressCallback = std::function<void(double percent)>;

// Takes the body of the final answer as it arrives, instead of body() holding it. `begin` is
// called when an attempt gets a final answer (again on a later attempt, which starts the body
// over) with its announced length (0: none); `write` with each chunk. Either returning false
// ends the exchange at once, with kWinHttpOperationCancelled and no further attempt.
struct BodySink {
  std::function<bool(uint64_t announced)> begin;
  std::function<bool(const char* data, size_t size)> write;
};

class WinHttpRequester {
 public:
  // "get" and "post" are accepted and normalised to upper case.
  WinHttpRequester(std::string url, std::string method);
  WinHttpRequester(const WinHttpRequester&) = delete;
  WinHttpRequester& operator=(const WinHttpRequester&) = delete;

  void set_user_agent(std::string agent) { user_agent_ = std::move(agent); }
  // One CR LF separated block of "Name: value" lines.
  void set_extra_headers(std::string block) { extra_headers_ = std::move(block); }
  void set_body(std::string body) { body_out_ = std::move(body); }
  void set_timeouts(const WinHttpTimeouts& t) {
    timeouts_ = t;
    timeouts_set_ = true;
  }
  void set_body_sink(BodySink sink) { sink_ = std::move(sink); }
  void set_limits(const RequestLimits& limits) { limits_ = limits; }
  void set_progress_callback(ProgressCallback cb) { progress_ = std::move(cb); }
  void set_convert_text(bool on) { convert_text_ = on; }

  // Runs the exchange. True when a final answer below 300 or from 400 on arrived; false with
  // last_error() set otherwise.
  bool Send();

  const std::string& raw_header() const { return raw_header_; }
  // The status code as text; "404" when no status was obtained.
  const std::string& status_text() const { return status_text_; }
  const std::string& body() const { return body_in_; }  // empty with a body sink
  // The body converted to UTF-8 (only with set_convert_text(true)).
  const std::string& text() const { return text_; }
  const std::string& charset() const { return charset_; }
  uint64_t content_length() const { return content_length_; }
  uint32_t last_error() const { return last_error_; }
  int attempts() const { return attempts_; }
  int redirects() const { return redirects_; }
  // The address of the last request (after redirects).
  const std::string& final_url() const { return url_; }

 private:
  enum class AttemptEnd { kDone, kRedirect, kSendFailed, kReceiveFailed, kSinkFailed, kOverLimit };
  AttemptEnd Attempt(bool via_proxy);
  // Time left before the deadline (a huge value without one); zero once it has passed.
  std::chrono::milliseconds Remaining() const;
  // Sets the address parts from url_; a WinHttpError when the address is unusable.
  uint32_t UseUrl();

  std::string url_;
  std::string method_;
  std::string user_agent_ = "kelvane_install";
  std::string extra_headers_;
  std::string body_out_;
  WinHttpTimeouts timeouts_;
  bool timeouts_set_ = false;
  ProgressCallback progress_;
  BodySink sink_;
  bool convert_text_ = false;
  RequestLimits limits_;
  std::chrono::steady_clock::time_point started_;

  std::string scheme_, host_, path_;
  int port_ = 0;

  std::string raw_header_;
  std::string status_text_ = "404";
  std::string body_in_;
  std::string text_;
  std::string charset_ = "utf-8";
  uint64_t content_length_ = 0;
  uint32_t last_error_ = 0;
  int attempts_ = 0;
  int redirects_ = 0;
  std::string location_;  // Location of a redirect answer, absolute
};

}  // namespace net
