#include "net/win_http.h"

#include <cerrno>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "net/cgi_monitor.h"

namespace net {

int32_t StatusFromText(const std::string& status_text) {
  const std::string text = status_text.empty() ? "404" : status_text;
  int32_t code = 0;
  std::from_chars(text.data(), text.data() + text.size(), code, 10);
  return code;
}

HttpResponse WinHttpPost(const std::string& url, const std::string& body, const std::string& content_type) {
  CgiMonitor monitor(url, CgiMonitor::Kind::kPost, body);
  WinHttpRequester requester(url, "POST");
  requester.set_body(body);
  requester.set_extra_headers(fmt::format("Content-Length: {}\r\nContent-Type: {}\r\nUal-Access-Businessid: {}\r\n",
                                          body.size(), content_type, "pc_zeb"));
  requester.set_convert_text(true);
  requester.Send();
  HttpResponse out;
  out.body = requester.text();
  out.header = requester.raw_header();
  out.http_code = StatusFromText(requester.status_text());
  out.error_code = static_cast<int32_t>(requester.last_error());
  monitor.Report(out);
  return out;
}

HttpResponse WinHttpDownload(const std::string& url, const std::filesystem::path& file_path, ProgressCallback progress,
                             std::optional<WinHttpTimeouts> timeouts) {
  CgiMonitor monitor(url, CgiMonitor::Kind::kDownload);
  WinHttpRequester requester(url, "GET");
  if (timeouts) requester.set_timeouts(*timeouts);
  if (progress) requester.set_progress_callback(std::move(progress));
  requester.Send();
  HttpResponse out;
  out.header = requester.raw_header();
  out.http_code = StatusFromText(requester.status_text());
  const std::string& bytes = requester.body();
  if (!bytes.empty()) {
    FILE* f = std::fopen(file_path.c_str(), "wb");
    bool written = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    int err = errno;
    if (f && std::fclose(f) != 0 && written) {
      written = false;
      err = errno;
    }
    if (!written) out.error_code = err ? err : EIO;
  }
  if (out.error_code == 0) out.error_code = static_cast<int32_t>(requester.last_error());
  monitor.Report(out);
  return out;
}

}  // namespace net
