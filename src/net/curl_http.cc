#include "net/curl_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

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

// Where a body goes (a string or a file) and how much of it may come.
struct BodyTarget {
  std::string* text = nullptr;
  FILE* file = nullptr;
  const RequestLimits* limits = nullptr;
  uint64_t received = 0;
  bool too_large = false;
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
    return n;
  }
  return std::fwrite(data, 1, n, target->file);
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

void Perform(CURL* easy, const std::string& url, const RequestLimits& limits, const BodyTarget* body,
             HttpResponse& out) {
  const auto started = std::chrono::steady_clock::now();
  CURLcode result = curl_easy_perform(easy);
  if (body && body->too_large) result = CURLE_FILESIZE_EXCEEDED;
  if (result == CURLE_FILESIZE_EXCEEDED) {
    curl_off_t announced = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    LogBodyTooLarge(url, limits, announced > 0 ? static_cast<uint64_t>(announced) : (body ? body->received : 0));
  } else if (result == CURLE_OPERATION_TIMEDOUT && limits.deadline.count() > 0 &&
             std::chrono::steady_clock::now() - started >= limits.deadline) {
    LogDeadlinePassed(url, limits);
  }
  out.error_code = static_cast<int32_t>(result);
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  out.http_code = static_cast<int32_t>(code);
}

}  // namespace

HttpResponse CurlPost(const std::string& url, const std::vector<std::string>& header_list, const std::string& body,
                      const RequestLimits& limits) {
  EnsureCurlGlobalInit();
  CgiMonitor monitor(url, CgiMonitor::Kind::kPost, body);
  HttpResponse out;
  const std::string ca = ExtraCaPem();
  Easy easy;
  HeaderList headers;
  for (const auto& h : header_list) headers.list = curl_slist_append(headers.list, h.c_str());
  if (!easy.handle) {
    out.error_code = CURLE_FAILED_INIT;
  } else {
    BodyTarget target{.text = &out.body, .limits = &limits};
    curl_easy_setopt(easy.handle, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, &ReceiveBody);
    curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &target);
    curl_easy_setopt(easy.handle, CURLOPT_HEADERFUNCTION, &AppendTo);
    curl_easy_setopt(easy.handle, CURLOPT_HEADERDATA, &out.header);
    curl_easy_setopt(easy.handle, CURLOPT_POST, 1L);
    curl_easy_setopt(easy.handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy.handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy.handle, CURLOPT_NOSIGNAL, 1L);
    if (!ApplyCurlTls(easy.handle, ca) || !ApplyCurlLimits(easy.handle, url) || !ApplyLimits(easy.handle, limits))
      out.error_code = CURLE_SSL_CERTPROBLEM;
    else
      Perform(easy.handle, url, limits, &target, out);
    // What arrived of a refused answer is not kept.
    if (out.error_code == CURLE_FILESIZE_EXCEEDED) std::string().swap(out.body);
  }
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
  FILE* file = fd.valid() ? ::fdopen(fd.get(), "w") : nullptr;
  if (!file) {
    out.error_code = opened.error != 0 ? opened.error : (fd.valid() ? errno : ELOOP);
    return out;
  }
  fd.Release();  // the FILE owns it now
  CgiMonitor monitor(url, CgiMonitor::Kind::kDownload);
  const std::string ca = ExtraCaPem();
  {
    Easy easy;
    if (!easy.handle) {
      out.error_code = CURLE_FAILED_INIT;
    } else {
      BodyTarget target{.file = file, .limits = &limits};
      curl_easy_setopt(easy.handle, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, &ReceiveBody);
      curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &target);
      curl_easy_setopt(easy.handle, CURLOPT_HEADERFUNCTION, &AppendTo);
      curl_easy_setopt(easy.handle, CURLOPT_HEADERDATA, &out.header);
      curl_easy_setopt(easy.handle, CURLOPT_NOSIGNAL, 1L);
      if (!ApplyCurlTls(easy.handle, ca) || !ApplyCurlLimits(easy.handle, url) || !ApplyLimits(easy.handle, limits))
        out.error_code = CURLE_SSL_CERTPROBLEM;
      else
        Perform(easy.handle, url, limits, &target, out);
    }
  }
  // A file that could not be completed on disk is a failed download, whatever the server said.
  if (std::fclose(file) != 0 && out.error_code == 0) out.error_code = CURLE_WRITE_ERROR;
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
      out.error_code = errno ? errno : ENOENT;
      return out;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    content = ss.str();
  }
  CgiMonitor monitor(url, CgiMonitor::Kind::kPost, content);
  const std::string ca = ExtraCaPem();
  Easy easy;
  curl_mime* form = easy.handle ? curl_mime_init(easy.handle) : nullptr;
  if (!form) {
    out.error_code = CURLE_FAILED_INIT;
  } else {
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

    // The answer's body is not kept; it must not go to standard output either.
    curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION,
                     +[](char*, size_t size, size_t count, void*) -> size_t { return size * count; });
    curl_easy_setopt(easy.handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.handle, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(easy.handle, CURLOPT_HEADERFUNCTION, &AppendTo);
    curl_easy_setopt(easy.handle, CURLOPT_HEADERDATA, &out.header);
    curl_easy_setopt(easy.handle, CURLOPT_NOSIGNAL, 1L);
    const RequestLimits limits = DownloadLimits(0);
    if (!ApplyCurlTls(easy.handle, ca) || !ApplyCurlLimits(easy.handle, url) || !ApplyLimits(easy.handle, limits))
      out.error_code = CURLE_SSL_CERTPROBLEM;
    else
      Perform(easy.handle, url, limits, nullptr, out);
    curl_mime_free(form);
  }
  monitor.Report(out);
  return out;
}

}  // namespace net
