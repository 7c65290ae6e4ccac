/*
 * A GET/POST client on cpp-httplib that reports results the way the Windows HTTP service would:
 * URLs are split with its limits and failures become its error numbers. Send runs the whole
 * exchange. It follows redirect hops and gives each hop up to three Attempt calls, switching to
 * the environment's proxy after a failed direct send. Attempt builds a new client per try, bounds
 * every wait by the deadline Send started, and routes the final body to the sink or to memory.
 * Setters run before Send; results are read after it.
 */
#include "net/win_http_requester.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <regex>

#include <fmt/format.h>
#include <httplib.h>

#include "base/settings.h"
#include "base/text.h"
#include "net/charset.h"
#include "net/proxy_env.h"
#include "net/tls_trust.h"
#include "platform/tcp_client.h"

namespace net {
namespace {

struct UrlParts {
  std::string scheme, host, path;
  int port = 0;
};

// The URL split the way the Windows HTTP service does it, with its buffer limits.
uint32_t CrackUrl(const std::string& url, UrlParts& out) {
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return kWinHttpUnrecognizedScheme;
  out.scheme = base::ToLowerAscii(url.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https") return kWinHttpUnrecognizedScheme;
  std::string rest = url.substr(sep + 3);
  auto path_at = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, path_at);
  std::string path = path_at == std::string::npos ? "/" : rest.substr(path_at);
  if (auto hash = path.find('#'); hash != std::string::npos) path.erase(hash);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  // User info up to the last '@' is discarded.
  if (authority.find('@') != std::string::npos) authority.erase(0, authority.rfind('@') + 1);
  std::string host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return kWinHttpInvalidUrl;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return kWinHttpInvalidUrl;
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return kWinHttpInvalidUrl;
  // A host over 260 bytes or a path over 1300 fails as a too-small buffer rather than as a bad
  // URL.
  if (host.size() > 260 || path.size() > 1300) return kErrorInsufficientBuffer;
  out.port = out.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    int n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || p != port.data() + port.size() || n <= 0 || n > 65535) return kWinHttpInvalidUrl;
    out.port = n;
  }
  out.host = host;
  out.path = path;
  return 0;
}

int StatusNumber(const std::string& text) {
  int n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

bool Resolves(const std::string& host) { return platform::HostResolves(host); }

// Any httplib error not listed, such as a failed bind, becomes kWinHttpInternalError.
uint32_t MapError(httplib::Error e) {
  switch (e) {
    case httplib::Error::Success: return 0;
    case httplib::Error::Connection: return kWinHttpCannotConnect;
    case httplib::Error::ConnectionTimeout: return kWinHttpTimeout;
    case httplib::Error::Read:
    case httplib::Error::Write: return kWinHttpConnectionError;
    case httplib::Error::Canceled: return kWinHttpOperationCancelled;
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification: return kWinHttpSecureFailure;
    default: return kWinHttpInternalError;
  }
}

// Failures that happen before any answer: the request never got out.
bool IsSendFailure(httplib::Error e) {
  // Only these let Send switch to a proxy; Read and Canceled count as receive failures, which are
  // retried on the same route.
  return e == httplib::Error::Connection || e == httplib::Error::ConnectionTimeout || e == httplib::Error::Write ||
         e == httplib::Error::SSLConnection || e == httplib::Error::SSLLoadingCerts ||
         e == httplib::Error::SSLServerVerification || e == httplib::Error::BindIPAddress;
}

// Splits milliseconds into seconds and microseconds: 2500 ms gives 2 s and 500000 µs, and 0 or
// less gives 365 days.
template <class Setter>
void ApplyLimit(int32_t ms, Setter set) {
  // No limit: a year is as good as none.
  auto d = ms <= 0 ? std::chrono::milliseconds(365LL * 24 * 3600 * 1000) : std::chrono::milliseconds(ms);
  set(static_cast<time_t>(d.count() / 1000), static_cast<time_t>((d.count() % 1000) * 1000));
}

// "Name: value" lines of a CR LF block, each replacing a header of the same name.
void AddHeaderBlock(const std::string& block, httplib::Headers& headers) {
  // "Content-Type: a/b\r\nX-Y: 1" sets both headers and replaces any earlier value of each, the
  // User-Agent added first included; lines with no colon or an empty name are skipped.
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find("\r\n", pos);
    std::string line = block.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? block.size() : end + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name(base::Trim(line.substr(0, colon)));
    if (name.empty()) continue;
    headers.erase(name);
    headers.emplace(name, base::Trim(line.substr(colon + 1)));
  }
}

// 300, 304 and 305 are not followed, nor is any of these without a Location; Send turns such a 3xx
// answer into kWinHttpRedirectFailed.
bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute address a Location value names, relative to `base` (an absolute URL).
std::string ResolveLocation(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const auto sep = base.find("://");
  if (sep == std::string::npos) return location;
  const std::string scheme = base.substr(0, sep);
  if (location.rfind("//", 0) == 0) return scheme + ":" + location;
  const auto path_at = base.find_first_of("/?#", sep + 3);
  const std::string origin = base.substr(0, path_at);
  if (!location.empty() && location.front() == '/') return origin + location;
  std::string dir = path_at == std::string::npos ? "/" : base.substr(path_at);
  dir.erase(std::min(dir.find_first_of("?#"), dir.size()));
  dir.erase(dir.rfind('/') + 1);
  return origin + dir + location;
}

}  // namespace

// The method is upper-cased, so "post" passes the GET/POST check in Send.
WinHttpRequester::WinHttpRequester(std::string url, std::string method)
    : url_(std::move(url)), method_(base::ToUpperAscii(method)) {}

// Members change only when the whole URL is accepted.
uint32_t WinHttpRequester::UseUrl() {
  UrlParts parts;
  if (uint32_t err = CrackUrl(url_, parts)) return err;
  scheme_ = parts.scheme;
  host_ = parts.host;
  port_ = parts.port;
  path_ = parts.path;
  return 0;
}

std::chrono::milliseconds WinHttpRequester::Remaining() const {
  // No deadline reads as a year left; past the deadline the result is 0, the value Send and
  // Attempt test for.
  if (limits_.deadline.count() <= 0) return std::chrono::hours(24 * 365);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      started_ + limits_.deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

bool WinHttpRequester::Send() {
  // The clock starts once per Send, so the deadline covers all hops and attempts together.
  started_ = std::chrono::steady_clock::now();
  if (url_.empty()) {
    last_error_ = kErrorPathNotFound;
    return false;
  }
  if (method_ != "GET" && method_ != "POST") {
    last_error_ = kErrorInvalidParameter;
    return false;
  }
  // Without set_timeouts, the send and receive waits take the stall setting, clamped to 1 s..24 h.
  if (!timeouts_set_) {
    const int64_t stall_s = std::clamp<int64_t>(base::settings::Get(base::settings::kHttpStallSeconds), 1, 24 * 3600);
    timeouts_.send_ms = timeouts_.receive_ms = static_cast<int32_t>(stall_s * 1000);
  }
  if (uint32_t err = UseUrl()) {
    last_error_ = err;
    return false;
  }
  for (;;) {
    bool via_proxy = false;
    AttemptEnd end = AttemptEnd::kSendFailed;
    // A done, redirect, sink failure or limit breach ends the attempts early, while send and
    // receive failures retry. After a failed direct send, if the environment names a proxy for
    // this host, the remaining attempts go through it.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (Remaining().count() == 0) {
        end = AttemptEnd::kOverLimit;
        last_error_ = kWinHttpTimeout;
        LogDeadlinePassed(url_, limits_);
        break;
      }
      ++attempts_;
      end = Attempt(via_proxy);
      if (end == AttemptEnd::kDone || end == AttemptEnd::kRedirect || end == AttemptEnd::kSinkFailed ||
          end == AttemptEnd::kOverLimit)
        break;
      if (end == AttemptEnd::kSendFailed && !via_proxy && ProxyForRequest(scheme_, host_)) via_proxy = true;
    }
    const int status = StatusNumber(status_text_);
    switch (end) {
      case AttemptEnd::kDone:
        if (status >= 300 && status < 400) {
          last_error_ = kWinHttpRedirectFailed;  // a redirect without a usable Location
          return false;
        }
        return true;
      case AttemptEnd::kSinkFailed:
        last_error_ = kWinHttpOperationCancelled;
        return false;
      case AttemptEnd::kRedirect:
        break;
      default:
        // After three failures `end` holds the last attempt's kind and last_error_ its error.
        return false;
    }
    // redirects_ counts across the whole Send, so a sixth hop fails, and the scheme rule is
    // checked before the new URL is adopted.
    if (redirects_ >= kMaxRedirects || !RedirectAllowed(url_, location_)) {
      last_error_ = kWinHttpRedirectFailed;
      return false;
    }
    ++redirects_;
    url_ = location_;
    // 303 always becomes a GET, and a POST answered by 301 or 302 does too, dropping its body; 307
    // and 308 keep both.
    if (status == 303 || (method_ == "POST" && (status == 301 || status == 302))) {
      method_ = "GET";
      body_out_.clear();
    }
    // The new address is held to the same checks as the first one.
    if (uint32_t err = UseUrl()) {
      last_error_ = err;
      return false;
    }
  }
}

WinHttpRequester::AttemptEnd WinHttpRequester::Attempt(bool via_proxy) {
  // The environment is read again for each attempt; with a proxy, the target name is not resolved
  // locally.
  std::optional<ProxySetting> proxy = via_proxy ? ProxyForRequest(scheme_, host_) : std::nullopt;
  if (!proxy && !Resolves(host_)) {
    last_error_ = kWinHttpNameNotResolved;
    return AttemptEnd::kSendFailed;
  }

  std::unique_ptr<httplib::ClientImpl> client;
  if (scheme_ == "https") {
    // The trust store, CaFile bundle included, is rebuilt for every attempt; if it cannot be
    // built, no store is set on the client.
    auto ssl = std::make_unique<httplib::SSLClient>(host_, port_);
    if (X509_STORE* store = NewTrustStore(ExtraCaPem())) ssl->set_ca_cert_store(store);
    ssl->enable_server_certificate_verification(true);
    client = std::move(ssl);
  } else {
    client = std::make_unique<httplib::ClientImpl>(host_, port_);
  }
  // With a new client per attempt and keep-alive off, no connection is reused. Without
  // decompression, received byte counts match Content-Length.
  client->set_decompress(false);
  client->set_keep_alive(false);
  // No single wait may outlast the deadline.
  const int32_t left_ms = static_cast<int32_t>(std::min<int64_t>(Remaining().count(), INT32_MAX));
  // A per-phase limit of 0 or less means just the remaining deadline; otherwise the smaller of the
  // two, at least 1 ms, so 4000 ms left and a 30000 ms receive limit give 4000 ms.
  auto within_deadline = [&](int32_t ms) { return ms <= 0 ? left_ms : std::min(ms, std::max(left_ms, 1)); };
  // Resolve time joins the connect limit only when both are set: 5000 + 2000 gives 7000 ms.
  ApplyLimit(within_deadline(timeouts_.connect_ms +
                             (timeouts_.resolve_ms > 0 && timeouts_.connect_ms > 0 ? timeouts_.resolve_ms : 0)),
             [&](time_t s, time_t us) { client->set_connection_timeout(s, us); });
  ApplyLimit(within_deadline(timeouts_.send_ms), [&](time_t s, time_t us) { client->set_write_timeout(s, us); });
  ApplyLimit(within_deadline(timeouts_.receive_ms), [&](time_t s, time_t us) { client->set_read_timeout(s, us); });
  if (proxy) {
    client->set_proxy(proxy->host, proxy->port);
    if (!proxy->user.empty()) client->set_proxy_basic_auth(proxy->user, proxy->password);
  }

  httplib::Request req;
  req.method = method_;
  req.path = path_;
  req.headers.emplace("User-Agent", user_agent_);
  if (!extra_headers_.empty()) AddHeaderBlock(extra_headers_, req.headers);
  // Content-Length arrives through a POST's extra headers and would be wrong once a redirect made
  // it a GET with no body.
  if (method_ == "GET") req.headers.erase("Content-Length");  // a POST turned into a GET by a redirect
  req.body = body_out_;

  bool got_status = false;
  bool redirect = false;
  bool final_answer = false;  // an answer whose body is the result (not 300..399)
  bool sink_failed = false;
  bool too_large = false;
  bool past_deadline = false;
  // True (with the flag and the log line) when the answer broke a limit of the request.
  auto over_limit = [&](uint64_t bytes) {
    // The body cap applies only to a final answer, but every answer is held to the overall
    // deadline, which the per-wait limits alone do not enforce.
    if (final_answer && limits_.BodyTooLarge(bytes)) {
      too_large = true;
      LogBodyTooLarge(url_, limits_, bytes);
      return true;
    }
    if (Remaining().count() == 0) {
      past_deadline = true;
      LogDeadlinePassed(url_, limits_);
      return true;
    }
    return false;
  };
  std::string header, status, received, location;
  std::string charset = "utf-8";
  uint64_t announced = 0;
  uint64_t received_bytes = 0;
  if (!sink_.write) received.reserve(10240);
  req.response_handler = [&](const httplib::Response& res) {
    got_status = true;
    status = std::to_string(res.status);
    location = res.get_header_value("Location");
    redirect = IsRedirectStatus(res.status) && !location.empty();
    final_answer = res.status < 300 || res.status >= 400;
    header = fmt::format("{} {} {}\r\n", res.version.empty() ? "HTTP/1.1" : res.version, res.status, res.reason);
    for (const auto& [name, value] : res.headers) header += name + ": " + value + "\r\n";
    header += "\r\n";
    // The charset comes from the first "charset=" anywhere in the rebuilt header, not only
    // Content-Type. A missing Content-Length leaves `announced` at 0, which skips begin's
    // free-space check and the progress reports.
    static const std::regex kCharset("charset=([A-Za-z0-9_-]+)");
    static const std::regex kLength("Content-Length:\\s*([0-9]+)", std::regex::icase);
    std::smatch m;
    if (std::regex_search(header, m, kCharset)) charset = m[1].str();
    if (std::regex_search(header, m, kLength)) {
      const std::string digits = m[1].str();
      std::from_chars(digits.data(), digits.data() + digits.size(), announced);
    }
    if (over_limit(announced)) return false;
    // begin runs only for a final answer and before any body byte, so the sink can refuse an
    // answer it has no room for.
    if (final_answer && sink_.begin && !sink_.begin(announced)) {
      sink_failed = true;
      return false;
    }
    return true;
  };
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    // The cap is checked before a chunk is passed on: with a 100-byte cap, chunks of 60 and 60 let
    // the first through and refuse the second, leaving 60 bytes in the sink.
    if (over_limit(received_bytes + n)) return false;
    if (!final_answer) return true;  // the page of a redirect is not the answer
    // Progress is the share received before this chunk; the report after send() includes the last
    // one.
    if (progress_ && announced > 0) progress_(static_cast<double>(received_bytes) * 100.0 / static_cast<double>(announced));
    received_bytes += n;
    if (sink_.write) {
      if (!sink_.write(data, n)) {
        sink_failed = true;
        return false;
      }
      return true;
    }
    if (received.size() + n > received.capacity()) received.reserve(std::max(received.capacity() * 2, received.size() + n));
    received.append(data, n);
    return true;
  };

  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  bool ok = client->send(req, res, error);
  // A limit breach or sink refusal also makes send() fail, since a handler returned false, so
  // these are sorted out before httplib's error is mapped, keeping header and status for the
  // caller.
  if (too_large || past_deadline) {
    raw_header_ = std::move(header);
    status_text_ = status.empty() ? "404" : status;
    last_error_ = too_large ? kErrorFileTooLarge : kWinHttpTimeout;
    return AttemptEnd::kOverLimit;
  }
  if (!ok && Remaining().count() == 0) {
    // A wait cut short by the deadline.
    LogDeadlinePassed(url_, limits_);
    last_error_ = kWinHttpTimeout;
    return AttemptEnd::kOverLimit;
  }
  if (sink_failed) {
    raw_header_ = std::move(header);
    status_text_ = status.empty() ? "404" : status;
    // last_error_ is left for Send, which sets kWinHttpOperationCancelled.
    return AttemptEnd::kSinkFailed;
  }
  if (!ok && !got_status) {
    last_error_ = MapError(error);
    return IsSendFailure(error) ? AttemptEnd::kSendFailed : AttemptEnd::kReceiveFailed;
  }
  if (!ok) {
    // The answer started but its body was cut off: a failed receive.
    last_error_ = MapError(error);
    return AttemptEnd::kReceiveFailed;
  }
  raw_header_ = std::move(header);
  status_text_ = status.empty() ? "404" : status;
  last_error_ = 0;
  if (redirect) {
    location_ = ResolveLocation(url_, location);
    return AttemptEnd::kRedirect;
  }
  if (final_answer && progress_ && announced > 0) {
    progress_(static_cast<double>(received_bytes) * 100.0 / static_cast<double>(announced));
  }
  // Body, charset and length are kept only for a final answer; with a sink `received` stays empty,
  // so body_in_ and text_ are empty for downloads.
  charset_ = charset;
  content_length_ = announced;
  body_in_ = std::move(received);
  if (convert_text_) text_ = ResponseTextToUtf8(body_in_, charset_);
  return AttemptEnd::kDone;
}

}  // namespace net
