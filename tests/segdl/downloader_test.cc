// Whole downloads against the real file server: the main paths, the checks of start(),
// one task per Downloader, empty files and probe failures.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/hash.h"
#include "download_test_base.h"

namespace segdl_test {
namespace {

namespace fs = std::filesystem;
using segdl::Result;

constexpr size_t kMiB = 1024 * 1024;

class DownloaderTest : public DownloadTest {};

// Each case runs a whole download and then checks the bytes, the result passed to the callback,
// and that neither work file (the .segdl temporary file, the .efdindex index) is left behind. The
// size is 6 MiB + 7 = 6291463 bytes, so it is not a whole number of MiB.
TEST_F(DownloaderTest, DownloadsOverHttpAndHttpsAndCleansUp) {
  struct Case {
    const char* name;
    bool https;
    int threads;
  };
  for (const Case& c : {Case{"http, one slice", false, 1}, Case{"https, four slices", true, 4}}) {
    SCOPED_TRACE(c.name);
    segdl::Options o;
    o.thread_num = c.threads;
    o.ca_file = services().ca_file().string();
    const std::string url = c.https ? HttpsUrl("plain.bin", 6 * kMiB + 7) : Url("plain.bin", 6 * kMiB + 7);
    // Each case gets its own subdirectory, so the second case never finds the first case's
    // finished file or work files.
    const fs::path target = out_ / (std::string(c.https ? "s" : "p") + "/plain.bin");
    Outcome out = Download(o, url, target);
    ASSERT_EQ(out.result, Result::SUCCESSED) << out.lines->Dump();
    EXPECT_EQ(out.callback_result, Result::SUCCESSED);
    EXPECT_TRUE(ReadFile(target) == Content("plain.bin"));
    EXPECT_FALSE(fs::exists(target.string() + ".segdl"));
    EXPECT_FALSE(fs::exists(target.string() + ".efdindex"));
    EXPECT_TRUE(out.lines->Contains("All success!"));
  }
}

// No ca_file is set, so the services' own certificate authority is unknown to the client.
TEST_F(DownloaderTest, HttpsPeerIsVerified) {
  // Without the services' CA the peer is unknown: the probe fails on the certificate.
  Outcome out = Download({}, HttpsUrl("tls.bin", 1000), out_ / "tls.bin");
  EXPECT_EQ(out.result, Result::FETCH_FILE_INFO_FAILED);
  // CURLcode 60 is libcurl's peer certificate verification failure, so the probe fails on TLS and
  // not on the HTTP answer.
  EXPECT_TRUE(out.lines->Contains("curl_easy_perform failed, CURLcode: 60(")) << out.lines->Dump();
  EXPECT_FALSE(fs::exists(out_ / "tls.bin"));
}

// If each slice but the last holds 262144 bytes, 16 MiB + 12345 gives 64 full slices and a last
// one of 12345 bytes, shared by four connections. Three runs make a lost slice end more likely to
// show.
TEST_F(DownloaderTest, ManySmallSlicesOnFourConnections) {
  // Slices end in bursts here; each end must be seen, whichever perform call it falls in.
  segdl::Options o;
  o.thread_num = 4;
  o.slice_policy = segdl::SlicePolicy::kFixedSize;
  o.slice_policy_value = 256 * 1024;
  for (int run = 0; run < 3; ++run) {
    const fs::path target = out_ / ("burst" + std::to_string(run) + ".bin");
    Outcome out = Download(o, Url("burst.bin", 16 * kMiB + 12345), target);
    ASSERT_EQ(out.result, Result::SUCCESSED) << out.lines->Dump();
    EXPECT_TRUE(ReadFile(target) == Content("burst.bin"));
  }
}

// Every case is refused by start() itself. The URLs on port 1 are well formed, so only the path
// decides the result of those cases.
TEST_F(DownloaderTest, StartRejectsBadArguments) {
  struct Case {
    const char* url;
    const char* path;
    Result expected;
  };
  // The path cases reject the characters ? * | : and a backslash, and a path ending in a separator
  // that names no file.
  const Case cases[] = {
      {"", "a.bin", Result::INVALID_URL},
      {"  \t ", "a.bin", Result::INVALID_URL},
      {"http://127.0.0.1:1/x", "dir/a?.bin", Result::INVALID_TARGET_FILE_PATH},
      {"http://127.0.0.1:1/x", "dir/a*.bin", Result::INVALID_TARGET_FILE_PATH},
      {"http://127.0.0.1:1/x", "a|b", Result::INVALID_TARGET_FILE_PATH},
      {"http://127.0.0.1:1/x", "c:a", Result::INVALID_TARGET_FILE_PATH},
      {"http://127.0.0.1:1/x", "dir\\a", Result::INVALID_TARGET_FILE_PATH},
      {"http://127.0.0.1:1/x", "dir/", Result::INVALID_TARGET_FILE_PATH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " -> " + c.path);
    segdl::Downloader d;
    std::promise<Result> reported;
    // The result is checked twice: once through the returned future and once through the callback.
    auto future = d.start(c.url, (out_ / c.path).string(), [&](Result r) { reported.set_value(r); });
    // This bounded wait makes a start() that never reports fail the test instead of hanging it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(future.get(), c.expected);
    EXPECT_EQ(reported.get_future().get(), c.expected);
  }
}

// One Downloader runs at most one task; a second start() and setThreadNum() are refused while it
// runs and accepted again after stop().
TEST_F(DownloaderTest, OneTaskAtATime) {
  segdl::Options o;
  o.thread_num = 2;
  auto lines = std::make_shared<Lines>();
  o.verbose_functor = lines->Sink();
  segdl::Downloader d(o);
  // The throttle query slows the server, so the task is still running when the second start()
  // comes.
  auto running = d.start(Url("slow.bin", 2 * kMiB, "?kv_throttle=200000"), (out_ / "slow.bin").string());
  // Waiting for this log line makes sure the first task has really begun before the second start()
  // is tried.
  ASSERT_TRUE(lines->WaitFor("Start downloading.", 10000)) << lines->Dump();
  EXPECT_TRUE(d.IsDownloading());

  std::promise<Result> reported;
  auto second = d.start(Url("other.bin", 1000), (out_ / "other.bin").string(), [&](Result r) { reported.set_value(r); });
  ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(second.get(), Result::ALREADY_DOWNLOADING);
  EXPECT_EQ(reported.get_future().get(), Result::ALREADY_DOWNLOADING);
  EXPECT_EQ(d.setThreadNum(4), Result::ALREADY_DOWNLOADING);

  // Stopping ends the running task with CANCELED, and the object is free again.
  d.stop();
  EXPECT_EQ(running.get(), Result::CANCELED);
  // The accepted thread count includes 100 but not 0 or 101.
  EXPECT_EQ(d.setThreadNum(0), Result::INVALID_THREAD_NUM);
  EXPECT_EQ(d.setThreadNum(101), Result::INVALID_THREAD_NUM);
  EXPECT_EQ(d.setThreadNum(100), Result::SUCCESSED);

  // The object is reusable once the task has ended.
  auto again = d.start(Url("other.bin", 1000), (out_ / "other.bin").string());
  EXPECT_EQ(again.get(), Result::SUCCESSED);
  EXPECT_TRUE(ReadFile(out_ / "other.bin") == Content("other.bin"));
}

// A zero-length file still creates the target and its missing subdirectory, but no temporary or
// index file.
TEST_F(DownloaderTest, EmptyFileBecomesEmptyTargetWithoutWorkFiles) {
  const fs::path target = out_ / "sub/empty.bin";
  Outcome out = Download({}, Url("empty.bin", 0), target);
  ASSERT_EQ(out.result, Result::SUCCESSED) << out.lines->Dump();
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_FALSE(fs::exists(target.string() + ".segdl"));
  EXPECT_FALSE(fs::exists(target.string() + ".efdindex"));
}

TEST_F(DownloaderTest, ServerClaimingAnEmptyFileFailsAnExpectedHash) {
  // The server says Content-Length 0 for a file that is not empty; with an expected hash
  // that must not end as an empty "verified" file.
  Url("claimed-empty.bin", 5000);
  segdl::Options o;
  o.hash_type = segdl::HashType::kMd5;
  o.hash_value = base::Md5Hex(Content("claimed-empty.bin"));
  const fs::path target = out_ / "claimed-empty.bin";
  // kv_zero_length=1 makes the server claim Content-Length 0 for the 5000-byte file.
  Outcome out = Download(o, Url("claimed-empty.bin", 5000, "?kv_zero_length=1"), target);
  EXPECT_EQ(out.result, Result::HASH_VERIFY_NOT_PASS) << out.lines->Dump();
  EXPECT_FALSE(fs::exists(target));
}

// A failing HEAD probe is sent twice (two error lines, head count 2) and then reported once as a
// failure. No GET follows.
TEST_F(DownloaderTest, FailedProbeIsTriedTwice) {
  struct Case {
    const char* name;
    const char* query;
    const char* line;
  };
  const Case cases[] = {
      {"404.bin", "?kv_status=404", "HTTP response code error, code: 404."},
      {"500.bin", "?kv_status=500", "HTTP response code error, code: 500."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Download({}, Url(c.name, 1000, c.query), out_ / c.name);
    EXPECT_EQ(out.result, Result::FETCH_FILE_INFO_FAILED);
    EXPECT_EQ(out.lines->Count(c.line), 2) << out.lines->Dump();
    EXPECT_EQ(out.lines->Count("Fetch file size failed."), 1);
    EXPECT_EQ(Stats(c.name).head, 2);
    EXPECT_EQ(Stats(c.name).get, 0);
  }
}

TEST_F(DownloaderTest, FollowsRedirectsAndFetchesFromTheFinalUrl) {
  const fs::path target = out_ / "moved.bin";
  Outcome out = Download({}, Url("moved.bin", 300000, "?kv_redirect=2"), target);
  ASSERT_EQ(out.result, Result::SUCCESSED) << out.lines->Dump();
  // The log names the final URL after both hops, with a trailing period and newline.
  EXPECT_TRUE(out.lines->Contains("Redirect URL: " + services().http_base() + "/files/moved.bin.\n"));
  EXPECT_TRUE(ReadFile(target) == Content("moved.bin"));
}

}  // namespace
}  // namespace segdl_test
