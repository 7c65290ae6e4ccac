// CgiMonitor: the monitoring record of one HTTP request. Built when the request starts,
// reported once when its answer (or failure) is known, as the analytics event
// "cgi_monitor" through the process-wide reporter. The installer connects the reporter to
// its event path at start-up; until then records are dropped.
// A record belongs to one request on one thread; the reporter may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "net/http_response.h"

namespace net {

using EventParams = std::map<std::string, std::string>;
using EventReporter = std::function<void(const std::string& event_code, const EventParams& params)>;

// Replaces the reporter of every later record (an empty function drops records).
void SetCgiMonitorReporter(EventReporter reporter);

class CgiMonitor {
 public:
  enum class Kind { kPost, kDownload };

  // `request_body` is kept for failure records; download records always carry "null".
  CgiMonitor(std::string url, Kind kind, std::string request_body = {});

  // The event parameters for `response`, with the elapsed time since construction.
  EventParams BuildParams(const HttpResponse& response) const;
  // Builds the parameters and hands them to the reporter as "cgi_monitor".
  void Report(const HttpResponse& response) const;

 private:
  int64_t start_ms_;
  std::string url_;
  std::string method_;
  std::string request_body_;
};

}  // namespace net
