// WinHttpRequester: one HTTP exchange of the fallback transport, an HTTP stack independent
// of libcurl (cpp-httplib over OpenSSL). Up to three attempts without pause; after a failed
// send the user's proxy (http_proxy / https_proxy / no_proxy) is tried; TLS is verified like
// every other request (see tls_trust.h). Errors are reported with the numbers the Windows
// HTTP service uses (WinHttpError), so logs and events read the same on every system.
// One object per request, used by one thread; never reused.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace net {

enum WinHttpError : uint32_t {
  kErrorPathNotFound = 3,           // empty URL
  kErrorInvalidParameter = 87,      // method other than GET or POST
  kErrorInsufficientBuffer = 122,   // host name over 260 or path and query over 1300 characters
  kWinHttpTimeout = 12002,
  kWinHttpInternalError = 12004,
  kWinHttpInvalidUrl = 12005,
  kWinHttpUnrecognizedScheme = 12006,
  kWinHttpNameNotResolved = 12007,
  kWinHttpOperationCancelled = 12017,
  kWinHttpCannotConnect = 12029,
  kWinHttpConnectionError = 12030,
  kWinHttpSecureFailure = 12175,
};

// Milliseconds; 0 means no limit. The name lookup happens inside the connect limit.
struct WinHttpTimeouts {
  int32_t resolve_ms = 0;
  int32_t connect_ms = 60000;
  int32_t send_ms = 30000;
  int32_t receive_ms = 30000;
};

// Receives received × 100 / announced length, before each body chunk and once at the end.
using ProgressCallback = std::function<void(double percent)>;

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
  void set_timeouts(const WinHttpTimeouts& t) { timeouts_ = t; }
  void set_progress_callback(ProgressCallback cb) { progress_ = std::move(cb); }
  void set_convert_text(bool on) { convert_text_ = on; }

  // Runs the exchange. True when a response arrived (whatever its status); false with
  // last_error() set otherwise.
  bool Send();

  const std::string& raw_header() const { return raw_header_; }
  // The status code as text; "404" when no status was obtained.
  const std::string& status_text() const { return status_text_; }
  const std::string& body() const { return body_in_; }
  // The body converted to UTF-8 (only with set_convert_text(true)).
  const std::string& text() const { return text_; }
  const std::string& charset() const { return charset_; }
  uint64_t content_length() const { return content_length_; }
  uint32_t last_error() const { return last_error_; }
  int attempts() const { return attempts_; }

 private:
  enum class AttemptEnd { kDone, kSendFailed, kReceiveFailed };
  AttemptEnd Attempt(bool via_proxy);

  std::string url_;
  std::string method_;
  std::string user_agent_ = "kelvane_install";
  std::string extra_headers_;
  std::string body_out_;
  WinHttpTimeouts timeouts_;
  ProgressCallback progress_;
  bool convert_text_ = false;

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
};

}  // namespace net
