#include "net/curl_http.h"

#include <curl/curl.h>

#include <cerrno>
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

void Perform(CURL* easy, HttpResponse& out) {
  out.error_code = static_cast<int32_t>(curl_easy_perform(easy));
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  out.http_code = static_cast<int32_t>(code);
}

}  // namespace

HttpResponse CurlPost(const std::string& url, const std::vector<std::string>& header_list, const std::string& body) {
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
    curl_easy_setopt(easy.handle, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, &AppendTo);
    curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(easy.handle, CURLOPT_HEADERFUNCTION, &AppendTo);
    curl_easy_setopt(easy.handle, CURLOPT_HEADERDATA, &out.header);
    curl_easy_setopt(easy.handle, CURLOPT_POST, 1L);
    curl_easy_setopt(easy.handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy.handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy.handle, CURLOPT_NOSIGNAL, 1L);
    if (!ApplyCurlTls(easy.handle, ca) || !ApplyCurlLimits(easy.handle, url))
      out.error_code = CURLE_SSL_CERTPROBLEM;
    else
      Perform(easy.handle, out);
  }
  monitor.Report(out);
  return out;
}

HttpResponse CurlPostJson(const std::string& url, const std::string& body) {
  std::vector<std::string> headers = {
      "Content-Type: ",
      fmt::format("Content-Length: {}", body.size()),
      fmt::format("Ual-Access-Businessid: {}", "pc_zeb"),
  };
  return CurlPost(url, headers, body);
}

HttpResponse CurlDownload(const std::string& url, const std::filesystem::path& file_path) {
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
      curl_easy_setopt(easy.handle, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, file);
      curl_easy_setopt(easy.handle, CURLOPT_HEADERFUNCTION, &AppendTo);
      curl_easy_setopt(easy.handle, CURLOPT_HEADERDATA, &out.header);
      curl_easy_setopt(easy.handle, CURLOPT_NOSIGNAL, 1L);
      if (!ApplyCurlTls(easy.handle, ca) || !ApplyCurlLimits(easy.handle, url))
        out.error_code = CURLE_SSL_CERTPROBLEM;
      else
        Perform(easy.handle, out);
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
    if (!ApplyCurlTls(easy.handle, ca) || !ApplyCurlLimits(easy.handle, url))
      out.error_code = CURLE_SSL_CERTPROBLEM;
    else
      Perform(easy.handle, out);
    curl_mime_free(form);
  }
  monitor.Report(out);
  return out;
}

}  // namespace net
