#include "net/win_http.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/disk_space.h"
#include "base/logger.h"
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
  // The body goes to the file as it arrives. The file is made at the first body byte, so an
  // answer without a body leaves none; a later attempt starts it over.
  int fd = -1;
  int file_error = 0;
  BodySink sink;
  sink.begin = [&](uint64_t announced) {
    if (announced > 0) {
      const std::optional<int64_t> available = base::AvailableBytesFor(file_path);
      if (available && announced > static_cast<uint64_t>(*available)) {
        KLOG("download of {} bytes does not fit on the volume of {}: {} bytes free", announced, file_path.string(),
             *available);
        file_error = ENOSPC;
        return false;
      }
    }
    if (fd >= 0 && (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)) {
      file_error = errno;
      return false;
    }
    return true;
  };
  sink.write = [&](const char* data, size_t size) {
    if (fd < 0) {
      fd = ::open(file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) {
        file_error = errno;
        return false;
      }
    }
    while (size > 0) {
      ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        file_error = n < 0 ? errno : EIO;
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  };
  requester.set_body_sink(std::move(sink));
  requester.Send();
  if (fd >= 0 && ::close(fd) != 0 && file_error == 0) file_error = errno ? errno : EIO;
  HttpResponse out;
  out.header = requester.raw_header();
  out.http_code = StatusFromText(requester.status_text());
  out.error_code = file_error != 0 ? file_error : static_cast<int32_t>(requester.last_error());
  monitor.Report(out);
  return out;
}

}  // namespace net
