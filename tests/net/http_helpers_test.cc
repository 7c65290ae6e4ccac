// The HTTP helpers against the real kelvane-services over verified TLS.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/settings.h"
#include "common/scoped_sandbox.h"
#include "net/cgi_monitor.h"
#include "net/charset.h"
#include "net/curl_http.h"
#include "net/proxy_env.h"
#include "net/request_limits.h"
#include "net/service_admin.h"
#include "net/win_http.h"
#include "net/win_http_requester.h"
#include "support/services_process.h"

namespace {

using nlohmann::json;

// One monitor report as captured by the fixture's reporter: the event name and its parameter map.
struct Recorded {
  std::string event;
  net::EventParams params;
};

// Each test gets a sandbox, a files folder holding pkg.bin, and a services process that serves
// that folder under /files/. Every monitor report is appended to events_, guarded by mu_ because
// some tests run requests on other threads.
class HttpHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 100000 'k' bytes plus "end" make 100003 bytes. DownloadsStopAtTheirCap relies on this exact
    // size, and the MD5 checks compare against this file.
    testing_support::WriteFile(files_ / "pkg.bin", std::string(100000, 'k') + "end");
    // The services process is built only after pkg.bin exists, which is why it is held in a
    // unique_ptr rather than as a plain member.
    services_ = std::make_unique<kvtest::ServicesProcess>(kvtest::ServicesOptions{.files_dir = files_.path()});
    std::string error;
    ASSERT_TRUE(services_->Start(&error)) << error;
    kvtest::UseServices(*services_);
    // The reporter may be called from the detached threads WithDeadline starts, hence the lock on
    // every append.
    net::SetCgiMonitorReporter([this](const std::string& event, const net::EventParams& p) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back({event, p});
    });
  }
  // The reporter lambda captures this. Clearing it keeps a late report from reaching a fixture
  // that no longer exists.
  void TearDown() override { net::SetCgiMonitorReporter(nullptr); }

  // Returns a copy taken under the lock, so assertions work on a snapshot even while other threads
  // may still report.
  std::vector<Recorded> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::string Url(const std::string& path) const { return services_->https_base() + path; }

  testing_support::ScopedSandbox sandbox_;
  kvtest::TempDir files_;
  std::unique_ptr<kvtest::ServicesProcess> services_;
  std::mutex mu_;
  std::vector<Recorded> events_;
};

// A successful JSON post sends the "pc_zeb" business id and a Content-Length equal to the body's
// byte count, and the service logs the body as sent. It produces one cgi_monitor event with result
// "0" and method "Post". A success report leaves out the request body.
TEST_F(HttpHelpersTest, PostJsonSendsServiceHeadersAndReportsSuccess) {
  const std::string body = R"({"scene":2})";
  net::HttpResponse r = net::CurlPostJson(Url("/pczebopen/pczeb_recall"), body);
  ASSERT_EQ(r.error_code(), 0);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_TRUE(r.Succeeded(true));
  EXPECT_NE(r.body.find("queue"), std::string::npos);
  // header holds the raw response head. rfind from position 0 is a starts-with test on the status
  // line.
  EXPECT_EQ(r.header.rfind("HTTP/1.1 200", 0), 0u) << r.header;

  json log = kvtest::RequestLog(*services_, "recall");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["headers"]["Ual-Access-Businessid"], "pc_zeb");
  EXPECT_EQ(log[0]["headers"]["Content-Length"], std::to_string(body.size()));
  EXPECT_EQ(log[0]["body"], json::parse(body));

  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "cgi_monitor");
  EXPECT_EQ(events[0].params.at("cgi_request_result"), "0");
  EXPECT_EQ(events[0].params.at("cgi_request_method"), "Post");
  EXPECT_EQ(events[0].params.at("cgi_request_url"), Url("/pczebopen/pczeb_recall"));
  EXPECT_EQ(events[0].params.count("cgi_request_body"), 0u);
}

// With a 500 answer, Succeeded(true) is false and the event reports result "-1". That failure
// report adds the request body, the HTTP code and the service's response body, while the transport
// error code stays "0" because the exchange itself completed.
TEST_F(HttpHelpersTest, PostAnsweredWith500ReportsTheBodyItSent) {
  ASSERT_TRUE(kvtest::SetBehaviour(*services_, "recall", {{"status", 500}}));
  const std::string body = R"({"probe":"x"})";
  net::HttpResponse r = net::CurlPostJson(Url("/pczebopen/pczeb_recall"), body);
  EXPECT_EQ(r.http_code, 500);
  EXPECT_FALSE(r.Succeeded(true));
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("cgi_request_result"), "-1");
  EXPECT_EQ(events[0].params.at("cgi_request_body"), body);
  EXPECT_EQ(events[0].params.at("cgi_request_http_code"), "500");
  EXPECT_EQ(events[0].params.at("cgi_request_error_code"), "0");
  EXPECT_NE(events[0].params.at("cgi_request_response_body").find("unavailable"), std::string::npos);
}

// Certificates are checked: without the services' CA neither transport accepts them.
TEST_F(HttpHelpersTest, UntrustedCertificateFailsOnBothTransports) {
  // With the CA file setting emptied, neither transport trusts the services' certificate. libcurl
  // fails peer verification. The fallback gives its secure-failure code with http_code 404, the
  // value an empty status text maps to. No request reaches the service's log.
  kvtest::SetSetting(base::settings::kCaFile, "");
  net::HttpResponse curl = net::CurlPostJson(Url("/pczebopen/pczeb_recall"), "{}");
  EXPECT_EQ(curl.error_code(), CURLE_PEER_FAILED_VERIFICATION);
  net::HttpResponse fallback = net::WinHttpPost(Url("/pczebopen/pczeb_recall"), "{}", "");
  EXPECT_EQ(fallback.error_code(), static_cast<int32_t>(net::kWinHttpSecureFailure));
  EXPECT_EQ(fallback.http_code, 404);
  EXPECT_TRUE(kvtest::RequestLog(*services_, "recall").empty());
}

// A download writes its bytes to the file and leaves body empty; comparing the MD5 of both files
// checks the content. For the 404, the second event carries result "-1" and the request body
// "null".
TEST_F(HttpHelpersTest, CurlDownloadWritesTheFileAndFailuresReportNullBody) {
  kvtest::TempDir out;
  net::HttpResponse ok = net::CurlDownload(Url("/files/pkg.bin"), out / "pkg.bin");
  ASSERT_EQ(ok.error_code(), 0);
  EXPECT_EQ(ok.http_code, 200);
  EXPECT_TRUE(ok.body.empty());
  EXPECT_EQ(base::Md5FileHex(out / "pkg.bin"), base::Md5FileHex(files_ / "pkg.bin"));

  net::HttpResponse missing = net::CurlDownload(Url("/files/nothing.bin"), out / "nothing.bin");
  EXPECT_EQ(missing.http_code, 404);
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].params.at("cgi_request_method"), "Download");
  EXPECT_EQ(events[0].params.at("cgi_request_result"), "0");
  EXPECT_EQ(events[1].params.at("cgi_request_result"), "-1");
  EXPECT_EQ(events[1].params.at("cgi_request_body"), "null");
}

// A missing target folder fails with ENOENT before any connection is made: http_code stays 0, no
// event is reported, and nothing reaches the installer log.
TEST_F(HttpHelpersTest, CurlDownloadIntoMissingFolderMakesNoRequest) {
  kvtest::TempDir out;
  net::HttpResponse r = net::CurlDownload(Url("/installer/x.exe"), out / "no" / "such" / "dir" / "x.exe");
  EXPECT_EQ(r.error_code(), ENOENT);
  EXPECT_EQ(r.http_code, 0);
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(kvtest::RequestLog(*services_, "installer").empty());
}

// The upload goes as a multipart form. The service records the part's filename as "data", two
// extra form fields whose names end in a colon, and the stored bytes, whose MD5 must match the
// local file.
TEST_F(HttpHelpersTest, UploadSendsTheFileAsMultipartFormAndTheServiceKeepsIt) {
  kvtest::TempDir dir;
  std::string content = "diagnosis\0package\xff bytes";
  content += std::string(5000, 'z');
  testing_support::WriteFile(dir / "diag.7z", content);
  net::HttpResponse r = net::CurlUploadFile(Url("/upload/callback_log?remote_path=feedback/2026/a.7z"), dir / "diag.7z");
  ASSERT_EQ(r.error_code(), 0);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_TRUE(r.body.empty());

  json uploads = kvtest::AdminGet(*services_, "/admin/uploads");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["remote_path"], "feedback/2026/a.7z");
  EXPECT_EQ(uploads[0]["filename"], "data");
  EXPECT_EQ(uploads[0]["md5"], base::Md5Hex(content));
  EXPECT_EQ(uploads[0]["fields"]["cache-control:"], "no-cache");
  EXPECT_EQ(uploads[0]["fields"]["content-type:"], "multipart/form-data");
  EXPECT_EQ(testing_support::ReadFile(uploads[0]["stored"].get<std::string>()), content);

  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("cgi_request_method"), "Post");
}

// Stopping the service frees its port, so connections to it are refused. The requester gives up
// after three attempts and reports the status text "404".
TEST_F(HttpHelpersTest, FallbackDownloadToUnreachableHostTriesThreeTimes) {
  // A port that was free a moment ago: nothing listens there.
  int port = services_->http_port();
  services_->Stop();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/files/pkg.bin";
  net::WinHttpRequester requester(url, "get");
  EXPECT_FALSE(requester.Send());
  EXPECT_EQ(requester.attempts(), 3);
  EXPECT_EQ(requester.status_text(), "404");

  kvtest::TempDir out;
  // The download gives 404 with the cannot-connect code and creates no file. One monitor event is
  // recorded in the test.
  net::HttpResponse r = net::WinHttpDownload(url, out / "pkg.bin");
  EXPECT_EQ(r.http_code, 404);
  EXPECT_EQ(r.error_code(), static_cast<int32_t>(net::kWinHttpCannotConnect));
  EXPECT_FALSE(std::filesystem::exists(out / "pkg.bin"));
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params.at("cgi_request_http_code"), "404");
}

// The progress callback receives percentages from 0 to 100, at least twice and never decreasing.
TEST_F(HttpHelpersTest, FallbackDownloadReportsProgressAndKeepsErrorBodies) {
  kvtest::TempDir out;
  std::vector<double> progress;
  net::HttpResponse r =
      net::WinHttpDownload(Url("/files/pkg.bin"), out / "pkg.bin", [&](double p) { progress.push_back(p); });
  ASSERT_EQ(r.error_code(), 0);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(base::Md5FileHex(out / "pkg.bin"), base::Md5FileHex(files_ / "pkg.bin"));
  ASSERT_GE(progress.size(), 2u);
  EXPECT_DOUBLE_EQ(progress.front(), 0.0);
  EXPECT_DOUBLE_EQ(progress.back(), 100.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

  // No announced length, no progress.
  progress.clear();
  // kv_zero_length=1 makes the service announce no length, so no progress is reported and no file
  // is created.
  net::HttpResponse empty =
      net::WinHttpDownload(Url("/files/pkg.bin?kv_zero_length=1"), out / "empty.bin", [&](double p) { progress.push_back(p); });
  EXPECT_EQ(empty.error_code(), 0);
  EXPECT_TRUE(progress.empty());
  EXPECT_FALSE(std::filesystem::exists(out / "empty.bin"));

  // An error status still leaves the answer's body in the file.
  net::HttpResponse missing = net::WinHttpDownload(Url("/files/pkg.bin?kv_status=500"), out / "err.txt");
  EXPECT_EQ(missing.http_code, 500);
  EXPECT_TRUE(std::filesystem::exists(out / "err.txt"));
}

// The service encodes its answer in the named charset, or names none. For each of the three cases,
// the fallback post must hand back UTF-8 whose parsed text equals the original. All three posts
// are logged with the fallback's own User-Agent and the business id.
TEST_F(HttpHelpersTest, FallbackPostConvertsTheAnswerCharset) {
  const std::string chinese = "\xE5\x8F\x8B\xE5\xA5\xBD\xE7\x9A\x84\xE5\xAE\x89\xE8\xA3\x85";  // UTF-8 text
  struct Case {
    std::string charset;
  } cases[] = {{"gbk"}, {"UTF-8"}, {""}};
  for (const auto& c : cases) {
    json behaviour = {{"answer", {{"queue", json::array()}, {"text", chinese}}}};
    if (!c.charset.empty()) behaviour["charset"] = c.charset;
    ASSERT_TRUE(kvtest::SetBehaviour(*services_, "recall", behaviour));
    net::HttpResponse r = net::WinHttpPost(Url("/pczebopen/pczeb_recall"), R"({"a":1})", "");
    ASSERT_EQ(r.error_code(), 0) << c.charset;
    EXPECT_EQ(r.http_code, 200);
    EXPECT_EQ(json::parse(r.body)["text"], chinese) << "charset " << c.charset << " body " << r.body;
  }
  json log = kvtest::RequestLog(*services_, "recall");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["headers"]["User-Agent"], "kelvane_install");
  EXPECT_EQ(log[0]["headers"]["Ual-Access-Businessid"], "pc_zeb");
}

// Redirects on both transports: a few are followed, a longer chain and a step from https to
// http (or to anything but http(s)) fail, and the fallback never saves a redirect page.
TEST_F(HttpHelpersTest, RedirectsAreBoundedAndNeverLeaveHttps) {
  // The same file over plain http. It serves as a redirect target from https, and as a start that
  // redirects to https.
  const std::string plain = services_->http_base() + "/files/pkg.bin";
  struct Case {
    const char* name;
    std::string url;
    int32_t curl_error;
    int32_t fallback_status;
    int32_t fallback_error;
  } cases[] = {
      {"two hops", Url("/files/pkg.bin?kv_redirect=2"), 0, 200, 0},
      {"five hops", Url("/files/pkg.bin?kv_redirect=5"), 0, 200, 0},
      {"six hops", Url("/files/pkg.bin?kv_redirect=6"), CURLE_TOO_MANY_REDIRECTS, 302, net::kWinHttpRedirectFailed},
      {"https to http", Url("/files/pkg.bin?kv_location=" + plain), CURLE_UNSUPPORTED_PROTOCOL, 302,
       net::kWinHttpRedirectFailed},
      {"http to https", plain + "?kv_location=" + Url("/files/pkg.bin"), 0, 200, 0},
      {"to a file", Url("/files/pkg.bin?kv_location=file:///etc/passwd"), CURLE_UNSUPPORTED_PROTOCOL, 302,
       net::kWinHttpRedirectFailed},
  };
  const auto expected_md5 = base::Md5FileHex(files_ / "pkg.bin");
  // Each case runs both transports into a fresh out folder. Up to five hops are followed, and six
  // fail: libcurl with too-many-redirects, the fallback with status 302 and its redirect-failed
  // code. Going from https to http or to file: fails, while going from http to https is followed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::TempDir out;
    net::HttpResponse curl = net::CurlDownload(c.url, out / "curl.bin");
    EXPECT_EQ(curl.error_code(), c.curl_error);
    if (c.curl_error == 0) {
      EXPECT_EQ(curl.http_code, 200);
      EXPECT_EQ(base::Md5FileHex(out / "curl.bin"), expected_md5);
    }
    net::HttpResponse fallback = net::WinHttpDownload(c.url, out / "fallback.bin");
    EXPECT_EQ(fallback.error_code(), c.fallback_error);
    EXPECT_EQ(fallback.http_code, c.fallback_status);
    // A failed redirect must not pass as success, even under the looser Succeeded(false).
    EXPECT_FALSE(fallback.Succeeded(false) && c.fallback_error != 0);
    if (c.fallback_error == 0) {
      EXPECT_EQ(base::Md5FileHex(out / "fallback.bin"), expected_md5);
    } else {
      EXPECT_FALSE(std::filesystem::exists(out / "fallback.bin"));  // no redirect page saved
    }
  }
}

// Runs `request` on its own thread; nullopt when it has not ended within `limit`.
std::optional<net::HttpResponse> WithDeadline(std::function<net::HttpResponse()> request, std::chrono::seconds limit) {
  // The promise is shared with the detached thread, so that thread can still set its value after
  // this function has returned on timeout.
  auto done = std::make_shared<std::promise<net::HttpResponse>>();
  auto result = done->get_future();
  // Detached rather than joined, so a hung request cannot hang the test; the thread keeps running
  // in the background.
  std::thread([done, request] { done->set_value(request()); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// A service that accepts the connection and never answers ends the request after the stall
// limit on both transports, so the callers' retries and fallbacks get their turn.
TEST_F(HttpHelpersTest, AServiceThatNeverAnswersEndsTheRequest) {
  // Binds port 0 on loopback and never accepts. Clients complete the connection into the backlog
  // but never receive a byte.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);  // connections wait in the backlog, never accepted
  socklen_t len = sizeof addr;
  // getsockname reads back the port the kernel chose, since bind asked for port 0.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/pczebopen/pczeb_recall";
  // With the stall limit at 2 s, libcurl must end with CURLE_OPERATION_TIMEDOUT well within the 10
  // s bound.
  kvtest::SetSetting(base::settings::kHttpStallSeconds, 2);

  auto started = std::chrono::steady_clock::now();
  auto curl = WithDeadline([url] { return net::CurlPostJson(url, "{}"); }, std::chrono::seconds(30));
  ASSERT_TRUE(curl.has_value()) << "the libcurl request still waits";
  EXPECT_EQ(curl->error_code(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  started = std::chrono::steady_clock::now();
  kvtest::TempDir out;
  const auto target = out / "x.bin";
  auto download = WithDeadline([url, target] { return net::CurlDownload(url, target); }, std::chrono::seconds(30));
  ASSERT_TRUE(download.has_value());
  EXPECT_EQ(download->error_code(), CURLE_OPERATION_TIMEDOUT);

  // The fallback: three attempts of about 2 s each.
  started = std::chrono::steady_clock::now();
  // Three fallback attempts of about 2 s each make about 6 s, checked against a 20 s bound. The
  // 404 is the no-status value.
  auto fallback = WithDeadline([url] { return net::WinHttpPost(url, "{}", ""); }, std::chrono::seconds(60));
  ASSERT_TRUE(fallback.has_value()) << "the fallback request still waits";
  EXPECT_NE(fallback->error_code(), 0);
  EXPECT_EQ(fallback->http_code, 404);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ::close(listener);
}

// Answers that never end, or end far too late, or are far too big: every helper request ends
// by its deadline or at the answer cap, on both transports, without growing the process.
TEST_F(HttpHelpersTest, ServiceAnswersAreBoundedInTimeAndSize) {
  // With the request deadline at 2 s, each hostile answer must end both transports in under 6 s
  // with the listed error. libcurl keeps at most kServiceAnswerMaxBytes of body, and the fallback
  // returns an empty body.
  kvtest::SetSetting(base::settings::kHttpRequestDeadlineSeconds, 2);
  struct Case {
    const char* what;
    json behaviour;
    int32_t curl_error;
    int32_t fallback_error;
  } cases[] = {
      // A large length announced, then one byte every half second (above the stall limit).
      {"trickle", {{"trickle_length", 1000000}, {"trickle_interval_ms", 500}}, CURLE_OPERATION_TIMEDOUT,
       net::kWinHttpTimeout},
      // A chunked body that never ends.
      {"endless", {{"endless", true}, {"endless_rate", 16 << 20}}, CURLE_FILESIZE_EXCEEDED, net::kErrorFileTooLarge},
      // A valid answer of 64 MiB.
      {"oversized", {{"pad_to", 64 << 20}}, CURLE_FILESIZE_EXCEEDED, net::kErrorFileTooLarge},
  };
  // On Linux, ru_maxrss is the peak resident size in KiB. Growth across all cases must stay under
  // 48 MiB.
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(kvtest::SetBehaviour(*services_, "recall", c.behaviour));
    const std::string url = Url("/pczebopen/pczeb_recall");
    auto started = std::chrono::steady_clock::now();
    auto curl = WithDeadline([url] { return net::CurlPostJson(url, "{}"); }, std::chrono::seconds(30));
    ASSERT_TRUE(curl.has_value()) << "the libcurl request still runs";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
    EXPECT_EQ(curl->error_code(), c.curl_error);
    EXPECT_FALSE(curl->Succeeded(true));
    EXPECT_LE(curl->body.size(), net::kServiceAnswerMaxBytes);

    // The fallback's three attempts share the deadline.
    started = std::chrono::steady_clock::now();
    auto fallback = WithDeadline([url] { return net::WinHttpPost(url, "{}", ""); }, std::chrono::seconds(30));
    ASSERT_TRUE(fallback.has_value()) << "the fallback request still runs";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
    EXPECT_EQ(fallback->error_code(), c.fallback_error);
    EXPECT_FALSE(fallback->Succeeded(true));
    EXPECT_TRUE(fallback->body.empty());
  }
  ::getrusage(RUSAGE_SELF, &after);
  const long growth_kib = after.ru_maxrss - before.ru_maxrss;
  std::printf("peak RSS before %ld KiB, after %ld KiB (+%ld KiB)\n", before.ru_maxrss, after.ru_maxrss, growth_kib);
  EXPECT_LT(growth_kib, 48 * 1024);
  // The failures went to the monitor like any other.
  int failed = 0;
  for (const auto& e : Events())
    if (e.params.count("cgi_request_result") && e.params.at("cgi_request_result") == "-1") ++failed;
  EXPECT_EQ(failed, 6);
}

// A download stops at its cap on both transports; an answer that fits is kept whole.
TEST_F(HttpHelpersTest, DownloadsStopAtTheirCap) {
  kvtest::TempDir out;
  // A cap of 50000 bytes is below pkg.bin's 100003 bytes, so libcurl stops with
  // CURLE_FILESIZE_EXCEEDED and the fallback with its file-too-large code.
  const net::RequestLimits tight = net::DownloadLimits(50000);
  net::HttpResponse r = net::CurlDownload(Url("/files/pkg.bin"), out / "a.bin", tight);
  EXPECT_EQ(r.error_code(), CURLE_FILESIZE_EXCEEDED);
  r = net::WinHttpDownload(Url("/files/pkg.bin"), out / "b.bin", {}, std::nullopt, tight);
  EXPECT_EQ(r.error_code(), net::kErrorFileTooLarge);

  // A cap of exactly 100003 bytes admits the whole file on both transports, so the cap is
  // inclusive.
  const net::RequestLimits exact = net::DownloadLimits(100003);
  r = net::CurlDownload(Url("/files/pkg.bin"), out / "d.bin", exact);
  EXPECT_EQ(r.error_code(), 0);
  EXPECT_EQ(std::filesystem::file_size(out / "d.bin"), 100003u);
  r = net::WinHttpDownload(Url("/files/pkg.bin"), out / "e.bin", {}, std::nullopt, exact);
  EXPECT_EQ(r.error_code(), 0);
  EXPECT_EQ(std::filesystem::file_size(out / "e.bin"), 100003u);
}

// The fallback writes the body as it arrives: a large download does not grow the process by
// its size.
TEST_F(HttpHelpersTest, FallbackDownloadStreamsToTheFile) {
  // 128 MiB is 134217728 bytes. Peak RSS must grow by less than 32 MiB, or 64 MiB under
  // AddressSanitizer, far below the download's size.
  constexpr int64_t kSize = 128LL * 1024 * 1024;
  std::filesystem::resize_file(files_ / "pkg.bin", kSize);  // sparse: cheap to make and to serve
  kvtest::TempDir out;
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  net::HttpResponse r = net::WinHttpDownload(Url("/files/pkg.bin"), out / "big.bin");
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_EQ(r.error_code(), 0);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(std::filesystem::file_size(out / "big.bin"), static_cast<uintmax_t>(kSize));
  const long growth_kib = after.ru_maxrss - before.ru_maxrss;
  std::printf("peak RSS before %ld KiB, after %ld KiB (+%ld KiB) for a %lld MiB download\n", before.ru_maxrss,
              after.ru_maxrss, growth_kib, static_cast<long long>(kSize >> 20));
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed buffers in its quarantine, so the streamed chunks still count;
  // a body held whole would still grow the process by all of its 128 MiB.
  EXPECT_LT(growth_kib, 64 * 1024);
#else
  EXPECT_LT(growth_kib, 32 * 1024);
#endif
}

// An announced size that cannot fit on the target's volume fails before a byte is written.
TEST_F(HttpHelpersTest, FallbackDownloadRefusesASizeBeyondTheFreeSpace) {
  kvtest::TempDir out;
  // The query makes the service announce a length beyond the volume's free space. The fallback
  // fails with ENOSPC before creating the file, while keeping the 200 status it received.
  net::HttpResponse r = net::WinHttpDownload(Url("/files/pkg.bin?kv_size_delta=1125899906842624"), out / "huge.bin");
  EXPECT_EQ(r.error_code(), ENOSPC);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_FALSE(std::filesystem::exists(out / "huge.bin"));
}

// A socket that takes connections into its backlog and never answers; the URL points at it.
class SilentListener {
 public:
  // If any step fails, url_ stays empty, which the test asserts on. The destructor still closes
  // any socket that was opened.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/files/pkg.bin";
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& url() const { return url_; }  // empty when the socket could not be made

 private:
  int fd_ = -1;
  std::string url_;
};

// A tmpfs of 64 KiB mounted on `dir`: a disk that is full after 64 KiB. Needs root.
class SmallDisk {
 public:
  // Mounts only when the effective uid is 0. Otherwise mounted_ stays false and the disk-full
  // cases are skipped.
  explicit SmallDisk(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    mounted_ = ::geteuid() == 0 && ::mount("kvtest", dir_.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  // Unmounts only what this object mounted.
  ~SmallDisk() {
    if (mounted_) ::umount(dir_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// A time-out and a full disk are both 28 as a bare number (CURLE_OPERATION_TIMEDOUT, ENOSPC);
// the response tells them apart by where the failure came from, and still reports the
// number the logs and events have always carried.
TEST_F(HttpHelpersTest, ATimeOutAndAFullDiskComeOutDistinct) {
  // The build fails if the two codes ever differ, because the test's point rests on their being
  // equal.
  static_assert(CURLE_OPERATION_TIMEDOUT == ENOSPC, "the two numbers this test tells apart");
  SilentListener silent;
  ASSERT_FALSE(silent.url().empty());
  // Both the stall limit and the download deadline are 2 s, so the no-answer cases end well inside
  // WithDeadline's 30 s.
  kvtest::SetSetting(base::settings::kHttpStallSeconds, 2);
  kvtest::SetSetting(base::settings::kHttpDownloadDeadlineSeconds, 2);
  kvtest::TempDir out;
  SmallDisk disk(out / "small");
  using Stack = net::TransportError::Stack;
  // transport.stack names the layer that failed. On a full disk, libcurl reports CURLE_WRITE_ERROR
  // with file.error ENOSPC. The fallback has no transport error there (Stack::kNone) and reports
  // ENOSPC itself. timed_out() and disk_full() must follow the origin of the failure, not the bare
  // number.
  struct Case {
    const char* what;
    std::function<net::HttpResponse()> request;
    bool needs_small_disk;
    Stack stack;
    int32_t transport_code;
    int file_error;  // 0: the file did not fail
    int32_t reported;
    bool timed_out;
    bool disk_full;
  } cases[] = {
      {"libcurl, no answer", [&] { return net::CurlDownload(silent.url(), out / "a.bin"); }, false, Stack::kCurl,
       CURLE_OPERATION_TIMEDOUT, 0, CURLE_OPERATION_TIMEDOUT, true, false},
      {"libcurl, disk full", [&] { return net::CurlDownload(Url("/files/pkg.bin"), out / "small" / "b.bin"); }, true,
       Stack::kCurl, CURLE_WRITE_ERROR, ENOSPC, CURLE_WRITE_ERROR, false, true},
      {"fallback, no answer", [&] { return net::WinHttpDownload(silent.url(), out / "c.bin"); }, false,
       Stack::kFallback, net::kWinHttpTimeout, 0, net::kWinHttpTimeout, true, false},
      {"fallback, disk full", [&] { return net::WinHttpDownload(Url("/files/pkg.bin"), out / "small" / "d.bin"); },
       true, Stack::kNone, 0, ENOSPC, ENOSPC, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_small_disk && !disk.mounted()) {
      std::printf("skipped \"%s\": mounting a small tmpfs needs root\n", c.what);
      continue;
    }
    auto r = WithDeadline(c.request, std::chrono::seconds(30));
    ASSERT_TRUE(r.has_value()) << "the request still runs";
    EXPECT_EQ(r->transport.stack, c.stack);
    EXPECT_EQ(r->transport.code, c.transport_code);
    EXPECT_EQ(r->file.error, c.file_error) << r->file.message;
    EXPECT_EQ(r->file.ok(), c.file_error == 0);
    EXPECT_EQ(r->error_code(), c.reported);
    EXPECT_EQ(r->timed_out(), c.timed_out);
    EXPECT_EQ(r->disk_full(), c.disk_full);
    // No case may count as success, even under the looser check.
    EXPECT_FALSE(r->Succeeded(false));
  }
}

// The stand-in bounds the nesting of the JSON it reads: a deeply nested answer or request is
// refused or kept as text, and the stand-in goes on serving.
TEST_F(HttpHelpersTest, ServicesStandInSurvivesDeeplyNestedJson) {
  // 300000 nested arrays. The admin endpoint refuses them as an answer with 400. A request body
  // this deep still completes at the transport level and is logged as a string rather than parsed.
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  httplib::Client admin("127.0.0.1", services_->http_port());
  auto set = admin.Post("/admin/service/update", "{\"answer\":" + deep + "}", "application/json");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 400);
  net::HttpResponse post = net::CurlPostJson(Url("/v3/pczeb_client_update"), deep);
  EXPECT_EQ(post.error_code(), 0);
  json log = kvtest::RequestLog(*services_, "update");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0]["body"].is_string());
  // 60 levels are accepted as an answer and come back byte for byte as the response body.
  const std::string shallow = std::string(60, '[') + std::string(60, ']');
  ASSERT_TRUE(kvtest::SetBehaviour(*services_, "update", {{"answer", json::parse(shallow)}}));
  EXPECT_EQ(net::CurlPostJson(Url("/v3/pczeb_client_update"), "{}").body, shallow);
}

// An empty URL fails with path-not-found. A PUT fails with invalid-parameter before any attempt is
// made, so attempts stays 0. StatusFromText maps empty text to 404 and passes numbers through.
TEST(RequesterRules, BadUrlAndMethodEndWithoutExchange) {
  net::WinHttpRequester empty("", "GET");
  EXPECT_FALSE(empty.Send());
  EXPECT_EQ(empty.last_error(), net::kErrorPathNotFound);
  net::WinHttpRequester put("http://127.0.0.1:1/x", "PUT");
  EXPECT_FALSE(put.Send());
  EXPECT_EQ(put.last_error(), net::kErrorInvalidParameter);
  EXPECT_EQ(put.attempts(), 0);
  EXPECT_EQ(net::StatusFromText(""), 404);
  EXPECT_EQ(net::StatusFromText("503"), 503);
}

// The "gbk" and "GB2312" labels both decode GBK to UTF-8, and UTF-8 labels in either letter case
// pass the text through unchanged.
TEST(Charset, AnsiCodePageAndUtf8Rule) {
  const std::string gbk = "\xC4\xE3\xBA\xC3";            // 你好 in GBK
  const std::string utf8 = "\xE4\xBD\xA0\xE5\xA5\xBD";   // 你好 in UTF-8
  testing_support::ScopedSandbox sandbox;  // default "AnsiCodePage" CP936
  EXPECT_EQ(net::ResponseTextToUtf8(gbk, "gbk"), utf8);
  EXPECT_EQ(net::ResponseTextToUtf8(gbk, "GB2312"), utf8);
  EXPECT_EQ(net::ResponseTextToUtf8(utf8, "UTF-8"), utf8);
  EXPECT_EQ(net::ResponseTextToUtf8(utf8, "utf-8"), utf8);
}

// ParseProxy strips the scheme, credentials and trailing slash, drops brackets from an IPv6 host,
// defaults the port to 1080, and rejects ports above 65535.
TEST(ProxyEnvironment, ParsesProxiesAndNoProxyLists) {
  auto p = net::ParseProxy("http://user:pw@proxy.corp:3128/");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "proxy.corp");
  EXPECT_EQ(p->port, 3128);
  EXPECT_EQ(p->user, "user");
  EXPECT_EQ(p->password, "pw");
  EXPECT_EQ(net::ParseProxy("[::1]:8080")->host, "::1");
  EXPECT_EQ(net::ParseProxy("proxy")->port, 1080);
  EXPECT_FALSE(net::ParseProxy("proxy:99999"));

  struct Case {
    const char* host;
    const char* no_proxy;
    bool bypass;
  } cases[] = {
      {"127.0.0.1", "localhost,127.0.0.1", true}, {"svc.example.org", ".example.org", true},
      {"svc.example.org", "example.org", true},   {"badexample.org", "example.org", false},
      {"anything", "*", true},                    {"host", "other:8080, host:443", true},
      {"::1", "[::1]", true},                     {"a.b", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::HostBypassesProxy(c.host, c.no_proxy), c.bypass) << c.host << " / " << c.no_proxy;
}

}  // namespace
