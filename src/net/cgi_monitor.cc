/*
 * Times one HTTP request from construction and reports its outcome as a parameter map, through a
 * process-wide reporter that may be swapped at any time.
 */
#include "net/cgi_monitor.h"

#include <chrono>
#include <memory>
#include <mutex>

namespace net {
namespace {

std::mutex g_reporter_mu;
// Held as a shared pointer so Report can copy it under the lock and call it after releasing, while
// a replacement goes ahead.
std::shared_ptr<const EventReporter> g_reporter;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SetCgiMonitorReporter(EventReporter reporter) {
  // An empty function is stored as null, which Report treats as no reporter.
  auto next = reporter ? std::make_shared<const EventReporter>(std::move(reporter)) : nullptr;
  std::lock_guard<std::mutex> lock(g_reporter_mu);
  g_reporter = std::move(next);
}

CgiMonitor::CgiMonitor(std::string url, Kind kind, std::string request_body)
    : start_ms_(NowMs()),
      url_(std::move(url)),
      method_(kind == Kind::kPost ? "Post" : "Download"),
      request_body_(kind == Kind::kPost ? std::move(request_body) : std::string("null")) {}

EventParams CgiMonitor::BuildParams(const HttpResponse& response) const {
  EventParams p;
  p["cgi_request_url"] = url_;
  p["cgi_request_method"] = method_;
  p["cgi_request_comsume"] = std::to_string(NowMs() - start_ms_);
  // Success needs a status of at most 399 and no transport or file error; a 404 reports -1 with
  // the request and response details.
  bool ok = response.http_code <= 399 && response.error_code() == 0;
  p["cgi_request_result"] = ok ? "0" : "-1";
  if (!ok) {
    p["cgi_request_body"] = request_body_;
    p["cgi_request_http_code"] = std::to_string(response.http_code);
    p["cgi_request_error_code"] = std::to_string(response.error_code());
    p["cgi_request_response_body"] = response.body;
    p["cgi_request_response_header"] = response.header;
  }
  return p;
}

void CgiMonitor::Report(const HttpResponse& response) const {
  std::shared_ptr<const EventReporter> reporter;
  {
    std::lock_guard<std::mutex> lock(g_reporter_mu);
    reporter = g_reporter;
  }
  if (reporter) (*reporter)("cgi_monitor", BuildParams(response));
}

}  // namespace net
