#include "net/win_http.h"

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/disk_space.h"
#include "base/logger.h"
#include "net/cgi_monitor.h"
#include "platform/owned_files.h"

namespace net {

int32_t StatusFromText(const std::string& status_text) {
  const std::string text = status_text.empty() ? "404" : status_text;
  int32_t code = 0;
  std::from_chars(text.data(), text.data() + text.size(), code, 10);
  return code;
}

HttpResponse WinHttpPost(const std::string& url, const std::string& body, const std::string& content_type,
                         const RequestLimits& limits) {
  CgiMonitor monitor(url, CgiMonitor::Kind::kPost, body);
  WinHttpRequester requester(url, "POST");
  requester.set_limits(limits);
  requester.set_body(body);
  requester.set_extra_headers(fmt::format("Content-Length: {}\r\nContent-Type: {}\r\nUal-Access-Businessid: {}\r\n",
                                          body.size(), content_type, "pc_zeb"));
  requester.set_convert_text(true);
  requester.Send();
  HttpResponse out;
  out.body = requester.text();
  out.header = requester.raw_header();
  out.http_code = StatusFromText(requester.status_text());
  out.transport = TransportError::Fallback(requester.last_error());
  monitor.Report(out);
  return out;
}

HttpResponse WinHttpDownload(const std::string& url, const std::filesystem::path& file_path, ProgressCallback progress,
                             std::optional<WinHttpTimeouts> timeouts, const RequestLimits& limits) {
  CgiMonitor monitor(url, CgiMonitor::Kind::kDownload);
  WinHttpRequester requester(url, "GET");
  requester.set_limits(limits);
  if (timeouts) requester.set_timeouts(*timeouts);
  if (progress) requester.set_progress_callback(std::move(progress));
  // The body goes to the file as it arrives. The file is made at the first body byte, so an
  // answer without a body leaves none; a later attempt starts it over.
  platform::UniqueFd fd;
  platform::Status file;  // the first failure of the file, if any
  // Never through a link planted at the path; an existing file must be ours.
  auto open_fresh = [&] {
    platform::FileStatus opened;
    fd = platform::OpenForAppend(file_path, 0644, /*truncate=*/true, &opened);
    if (!fd.valid()) {
      file = opened.ok() ? platform::Status::Refused(file_path.string() + ": not opened") : std::move(opened);
      if (file.error == 0) file.error = ELOOP;
      KLOG("http request file fail: {}", file.message);
    }
    return fd.valid();
  };
  BodySink sink;
  sink.begin = [&](uint64_t announced) {
    if (announced > 0) {
      const std::optional<int64_t> available = base::AvailableBytesFor(file_path);
      if (available && announced > static_cast<uint64_t>(*available)) {
        KLOG("download of {} bytes does not fit on the volume of {}: {} bytes free", announced, file_path.string(),
             *available);
        file = platform::Status::IoError(file_path.string() + ": the announced body does not fit", ENOSPC);
        return false;
      }
    }
    return !fd.valid() || open_fresh();
  };
  sink.write = [&](const char* data, size_t size) {
    if (!fd.valid() && !open_fresh()) return false;
    if (!platform::WriteAll(fd.get(), std::string_view(data, size))) {
      file = platform::Status::FromErrno(errno != 0 ? errno : EIO, "cannot write " + file_path.string());
      KLOG("http request file fail: {}", file.message);
      return false;
    }
    return true;
  };
  requester.set_body_sink(std::move(sink));
  requester.Send();
  if (!fd.Close() && file.ok()) {
    file = platform::Status::FromErrno(errno != 0 ? errno : EIO, "cannot close " + file_path.string());
    KLOG("http request file fail: {}", file.message);
  }
  HttpResponse out;
  out.header = requester.raw_header();
  out.http_code = StatusFromText(requester.status_text());
  // When the file failed, that is the download's failure: the requester mostly ended only
  // because the sink told it to (kWinHttpOperationCancelled), which is no failure of its own.
  if (file.ok()) out.transport = TransportError::Fallback(requester.last_error());
  out.file = std::move(file);
  monitor.Report(out);
  return out;
}

}  // namespace net
