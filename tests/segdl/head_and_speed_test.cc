// Servers without HEAD, the total speed limit of a download, and what segdl-get says about
// downloads without a known hash.
#include <gtest/gtest.h>

#include <chrono>

#include "download_test_base.h"
#include "platform/process.h"
#include "segdl/head_refusals.h"

namespace segdl_test {
namespace {

namespace fs = std::filesystem;
using segdl::Result;

constexpr int64_t kMiB = 1024 * 1024;

class HeadAndSpeedTest : public DownloadTest {
 protected:
  // One download of a Downloader that lives across several.
  Outcome Run(segdl::Downloader& downloader, const std::string& url, const fs::path& target) {
    Outcome out;
    out.lines = std::make_shared<Lines>();
    segdl::Options o = downloader.options();
    o.verbose_functor = out.lines->Sink();
    EXPECT_EQ(downloader.SetOptions(o), Result::SUCCESSED);
    auto future = downloader.start(url, target.string());
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "download did not end within 60 s:\n" << out.lines->Dump();
      downloader.stop();
    }
    out.result = future.get();
    return out;
  }
};

// A refused HEAD costs one request: the same attempt goes on with a GET, and later downloads
// from that server start with a GET.
TEST_F(HeadAndSpeedTest, AServerWithoutHeadIsProbedWithGetAfterOneRefusal) {
  for (const char* status : {"405", "501"}) {
    SCOPED_TRACE(status);
    const std::string query = std::string("?kv_head_status=") + status;
    const std::string first = std::string("no-head-") + status + "-a.bin";
    const std::string second = std::string("no-head-") + status + "-b.bin";
    segdl::Options o;
    o.thread_num = 4;
    o.slice_policy = segdl::SlicePolicy::kFixedSize;
    o.slice_policy_value = kMiB;
    segdl::Downloader downloader(o);

    Outcome out = Run(downloader, Url(first, 3 * kMiB, query), out_ / first);
    EXPECT_EQ(out.result, Result::SUCCESSED) << out.lines->Dump();
    EXPECT_TRUE(out.lines->Contains("Server refuses HEAD requests, probing with GET.")) << out.lines->Dump();
    EXPECT_TRUE(ReadFile(out_ / first) == Content(first));
    EXPECT_EQ(Stats(first).head, 1);
    EXPECT_EQ(out.lines->Count("Fetching file size failed, retry..."), 0) << out.lines->Dump();
    // Still cut into slices: the GET's header gave the size and the range support.
    EXPECT_TRUE(out.lines->Contains("Slice<3> start downloading.")) << out.lines->Dump();

    out = Run(downloader, Url(second, 2 * kMiB, query), out_ / second);
    EXPECT_EQ(out.result, Result::SUCCESSED) << out.lines->Dump();
    EXPECT_TRUE(ReadFile(out_ / second) == Content(second));
    EXPECT_EQ(Stats(second).head, 0);
    EXPECT_FALSE(out.lines->Contains("Server refuses HEAD")) << out.lines->Dump();
  }
}

// A server that fails the HEAD for another reason is not taken for one without HEAD.
TEST_F(HeadAndSpeedTest, OtherProbeFailuresAreNotHeadRefusals) {
  segdl::Options o;
  segdl::Downloader downloader(o);
  Outcome out = Run(downloader, Url("head-404.bin", kMiB, "?kv_status=404"), out_ / "head-404.bin");
  EXPECT_EQ(out.result, Result::FETCH_FILE_INFO_FAILED) << out.lines->Dump();
  EXPECT_FALSE(out.lines->Contains("Server refuses HEAD")) << out.lines->Dump();
  EXPECT_EQ(Stats("head-404.bin").head, 2);
  EXPECT_EQ(Stats("head-404.bin").get, 0);
}

TEST(HeadRefusals, AreRememberedPerServer) {
  segdl::HeadRefusals refusals;
  refusals.Remember("http://Example.com:8080/files/a.bin?x=1");
  EXPECT_TRUE(refusals.Refused("http://example.com:8080/other/b.bin"));
  EXPECT_FALSE(refusals.Refused("http://example.com:8081/files/a.bin"));
  EXPECT_FALSE(refusals.Refused("https://example.com:8080/files/a.bin"));
  EXPECT_FALSE(refusals.Refused("http://example.org:8080/files/a.bin"));
  EXPECT_EQ(segdl::OriginOf("HTTPS://user:pw@Host.example/x?y"), "https://host.example");
}

// The limit holds for the download as a whole, also when idle connections split the slices
// of a file that has fewer slices than threads. The time can only be longer than the limit
// allows on a busy machine, never shorter.
TEST_F(HeadAndSpeedTest, MaxSpeedLimitsTheWholeDownload) {
  constexpr int64_t kLimit = 1 * kMiB;
  constexpr int64_t kSize = 4 * kMiB;
  segdl::Options o;
  o.thread_num = 4;
  o.max_speed = static_cast<int32_t>(kLimit);
  o.slice_policy = segdl::SlicePolicy::kFixedSize;
  o.slice_policy_value = 2 * kMiB;  // two slices for four threads
  const auto started = std::chrono::steady_clock::now();
  Outcome out = Download(o, Url("limited.bin", kSize), out_ / "limited.bin");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(out.result, Result::SUCCESSED) << out.lines->Dump();
  EXPECT_TRUE(ReadFile(out_ / "limited.bin") == Content("limited.bin"));
  const double rate = static_cast<double>(kSize) / seconds;
  // libcurl lets a transfer run a little ahead at its start.
  EXPECT_LE(rate, 1.1 * kLimit) << seconds << " s\n" << out.lines->Dump();
}

TEST(SegdlGetHelp, SaysThatWithoutAHashAShortAnswerIsBelieved) {
  auto text = platform::RunAndCapture({(kvtest::BinDir() / "segdl-get").string(), "--help"});
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("--max-speed B         receive at most B bytes per second in total"), std::string::npos)
      << *text;
  EXPECT_NE(text->find("Without a known hash nothing checks the"), std::string::npos) << *text;
  EXPECT_NE(text->find("short or zero length"), std::string::npos) << *text;
}

}  // namespace
}  // namespace segdl_test
