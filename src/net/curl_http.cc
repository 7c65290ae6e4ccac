#include "net/curl_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "base/logger.h"
#include "net/cgi_monitor.h"
#include "net/tls_trust.h"
#include "platform/owned_files.h"

namespace net {
namespace {

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

size_t AppendTo(char* data, size_t size, size_t count, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * count);
  return size * count;
}

// Where a body goes (a string, a file or nowhere) and how much of it may come.
struct BodyTarget {
  std::string* text = nullptr;
  int fd = -1;
  const RequestLimits* limits = nullptr;
  uint64_t received = 0;
  bool too_large = false;
  int write_error = 0;  // errno of the write to `fd` that failed; libcurl then ends with CURLE_WRITE_ERROR
};

size_t ReceiveBody(char* data, size_t size, size_t count, void* userp) {
  auto* target = static_cast<BodyTarget*>(userp);
  const size_t n = size * count;
  if (target->limits->BodyTooLarge(target->received + n)) {
    target->received += n;
    target->too_large = true;
    return 0;  // ends the transfer
  }
  target->received += n;
  if (target->text) {
    target->text->append(data, n);
  } else if (target->fd >= 0 && !platform::WriteAll(target->fd, std::string_view(data, n))) {
    target->write_error = errno != 0 ? errno : EIO;
    return 0;
  }
  return n;
}

struct Easy {
  CURL* handle = curl_easy_init();
  ~Easy() {
    if (handle) curl_easy_cleanup(handle);
  }
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

// The request's limits on `easy`: the deadline, and a cap that refuses an announced length
// over it before any byte is taken (the body target refuses the rest).
bool ApplyLimits(CURL* easy, const RequestLimits& limits) {
  if (limits.deadline.count() > 0 &&
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadline.count())) != CURLE_OK)
    return false;
  if (limits.max_body_bytes != 0 &&
      curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(std::min<uint64_t>(limits.max_body_bytes, INT64_MAX))) != CURLE_OK)
    return false;
  return true;
}

// What every request shares, once the caller has set on `easy` what it sends: the body into
// `target`, the header lines into out.header, verified TLS, the redirect and stall rules and
// the request's limits; then the transfer, its status and its end. A null `easy` (no handle
// could be made) fails with CURLE_FAILED_INIT and makes no request.
void Exchange(CURL* easy, const std::string& url, const RequestLimits& limits, BodyTarget& target, HttpResponse& out) {
  if (!easy) {
    out.transport = TransportError::Curl(CURLE_FAILED_INIT);
    return;
  }
  const std::string ca = ExtraCaPem();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ReceiveBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &target);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &AppendTo);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &out.header);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (!ApplyCurlTls(easy, ca) || !ApplyCurlLimits(easy, url) || !ApplyLimits(easy, limits)) {
    out.transport = TransportError::Curl(CURLE_SSL_CERTPROBLEM);
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  CURLcode result = curl_easy_perform(easy);
  if (target.too_large) result = CURLE_FILESIZE_EXCEEDED;
  if (result == CURLE_FILESIZE_EXCEEDED) {
    curl_off_t announced = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    LogBodyTooLarge(url, limits, announced > 0 ? static_cast<uint64_t>(announced) : target.received);
  } else if (result == CURLE_OPERATION_TIMEDOUT && limits.deadline.count() > 0 &&
             std::chrono::steady_clock::now() - started >= limits.deadline) {
    LogDeadlinePassed(url, limits);
  }
  out.transport = TransportError::Curl(result);
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  out.http_code = static_cast<int32_t>(code);
}

// The local file of a download or upload failed: one log line naming it, and the response
// says so.
void FileFailed(HttpResponse& out, platform::Status status) {
  KLOG("http request file fail: {}", status.message);
  out.file = std::move(status);
}

}  // namespace

HttpResponse CurlPost(const std::string& url, const std::vector<std::string>& header_list, const std::string& body,
                      const RequestLimits& limits) {
  EnsureCurlGlobalInit();
  CgiMonitor monitor(url, CgiMonitor::Kind::kPost, body);
  HttpResponse out;
  Easy easy;
  HeaderList headers;
  for (const auto& h : header_list) headers.list = curl_slist_append(headers.list, h.c_str());
  if (easy.handle) {
    curl_easy_setopt(easy.handle, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy.handle, CURLOPT_POST, 1L);
    curl_easy_setopt(easy.handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy.handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  BodyTarget target{.text = &out.body, .limits = &limits};
  Exchange(easy.handle, url, limits, target, out);
  // What arrived of a refused answer is not kept.
  if (out.transport.code == CURLE_FILESIZE_EXCEEDED) std::string().swap(out.body);
  monitor.Report(out);
  return out;
}

HttpResponse CurlPostJson(const std::string& url, const std::string& body, const RequestLimits& limits) {
  std::vector<std::string> headers = {
      "Content-Type: ",
      fmt::format("Content-Length: {}", body.size()),
      fmt::format("Ual-Access-Businessid: {}", "pc_zeb"),
  };
  return CurlPost(url, headers, body, limits);
}

HttpResponse CurlDownload(const std::string& url, const std::filesystem::path& file_path, const RequestLimits& limits) {
  EnsureCurlGlobalInit();
  HttpResponse out;
  // Never through a link planted at the path; an existing file must be ours.
  platform::FileStatus opened;
  platform::UniqueFd fd = platform::OpenForAppend(file_path, 0644, /*truncate=*/true, &opened);
  if (!fd.valid()) {
    if (opened.ok()) opened = platform::Status::Refused(file_path.string() + ": not opened");
    if (opened.error == 0) opened.error = ELOOP;
    FileFailed(out, std::move(opened));
    return out;
  }
  CgiMonitor monitor(url, CgiMonitor::Kind::kDownload);
  {
    Easy easy;
    BodyTarget target{.fd = fd.get(), .limits = &limits};
    Exchange(easy.handle, url, limits, target, out);
    if (target.write_error != 0)
      FileFailed(out, platform::Status::FromErrno(target.write_error, "cannot write " + file_path.string()));
  }
  // A file that could not be completed on disk is a failed download, whatever the server
  // said; libcurl's code for a body it could not write stands for it among the numbers.
  if (!fd.Close() && out.file.ok()) {
    FileFailed(out, platform::Status::FromErrno(errno != 0 ? errno : EIO, "cannot close " + file_path.string()));
    if (!out.transport.failed()) out.transport = TransportError::Curl(CURLE_WRITE_ERROR);
  }
  monitor.Report(out);
  return out;
}

HttpResponse CurlUploadFile(const std::string& url, const std::filesystem::path& file_path) {
  EnsureCurlGlobalInit();
  HttpResponse out;
  std::string content;
  {
    std::ifstream in(file_path, std::ios::binary);
    if (!in) {
      FileFailed(out, platform::Status::FromErrno(errno ? errno : ENOENT, "cannot read " + file_path.string()));
      return out;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    content = ss.str();
  }
  CgiMonitor monitor(url, CgiMonitor::Kind::kPost, content);
  Easy easy;
  curl_mime* form = easy.handle ? curl_mime_init(easy.handle) : nullptr;
  if (form) {
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "cache-control:");
    curl_mime_data(part, "no-cache", CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(form);
    curl_mime_name(part, "content-type:");
    curl_mime_data(part, "multipart/form-data", CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(form);
    curl_mime_name(part, "file");
    curl_mime_filename(part, "data");
    curl_mime_data(part, content.data(), content.size());
    curl_easy_setopt(easy.handle, CURLOPT_MIMEPOST, form);
  }
  // The answer's body is not kept; it must not go to standard output either.
  const RequestLimits limits = DownloadLimits(0);
  BodyTarget dropped{.limits = &limits};
  Exchange(form ? easy.handle : nullptr, url, limits, dropped, out);
  curl_mime_free(form);
  monitor.Report(out);
  return out;
}

}  // namespace net
