// What the downloader refuses: redirect chains that are too long or leave https, a size that
// cannot fit on the target's volume; and segdl-get's checks of the finished file and of a
// server that stops sending.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "base/hash.h"
#include "download_test_base.h"
#include "platform/process.h"

namespace segdl_test {
namespace {

namespace fs = std::filesystem;
using segdl::Result;

// Runs segdl-get as a child process and judges it by its exit code.
class LimitsTest : public DownloadTest {
 protected:
  // Runs segdl-get to its end and returns its exit code (-1 when it did not end in time).
  int RunGet(std::vector<std::string> args, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    platform::StartOptions o;
    o.wait = true;
    o.quiet = true;
    o.timeout = timeout;
    auto r = platform::StartProcess(kvtest::BinDir() / "segdl-get", args, o);
    EXPECT_TRUE(r.started);
    // Without an exit code the child did not end within the timeout. It is killed so it does not
    // outlive the test, and -1 is returned.
    if (!r.exit_code) ::kill(r.pid, SIGKILL);
    return r.exit_code.value_or(-1);
  }
};

// The hop cases show that three hops are followed and six are not. CURLcode 47 is libcurl's
// too-many-redirects error, and 1 is its unsupported-protocol error.
TEST_F(LimitsTest, RedirectsAreFollowedAFewTimesAndNeverFromHttpsToHttp) {
  // A plain http URL, used below as the Location of an https answer.
  const std::string http_target = Url("redirected.bin", 300000);
  struct Case {
    const char* name;
    std::string url;
    Result expected;
    const char* line;
  } cases[] = {
      {"three hops", Url("redirected.bin", 0, "?kv_redirect=3"), Result::SUCCESSED, "All success!"},
      {"six hops", Url("redirected.bin", 0, "?kv_redirect=6"), Result::FETCH_FILE_INFO_FAILED, "CURLcode: 47("},
      {"https to http", HttpsUrl("redirected.bin", 0, "?kv_location=" + http_target), Result::FETCH_FILE_INFO_FAILED,
       "CURLcode: 1("},
      {"http to https", Url("redirected.bin", 0, "?kv_location=" + HttpsUrl("redirected.bin", 0)), Result::SUCCESSED,
       "All success!"},
      {"to a file", Url("redirected.bin", 0, "?kv_location=file:///etc/passwd"), Result::FETCH_FILE_INFO_FAILED,
       "CURLcode: 1("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    segdl::Options o;
    o.ca_file = services().ca_file().string();
    o.thread_num = 2;
    const fs::path target = out_ / (std::string(c.name) + ".bin");
    Outcome out = Download(o, c.url, target);
    EXPECT_EQ(out.result, c.expected) << out.lines->Dump();
    EXPECT_TRUE(out.lines->Contains(c.line)) << out.lines->Dump();
    // The target exists only when the download succeeded.
    EXPECT_EQ(fs::exists(target), c.expected == Result::SUCCESSED);
    if (c.expected == Result::SUCCESSED) {
      EXPECT_TRUE(ReadFile(target) == Content("redirected.bin"));
    }
  }
}

// A server that claims a petabyte: the task fails before it allocates anything.
// A link planted where the downloader writes (the target, its temporary file, the temporary
// file of its index) is never written through, whatever path the download takes.
TEST_F(LimitsTest, LinksPlantedAtTheTargetsNamesAreNotWrittenThrough) {
  // The file each planted link points at; its content must be unchanged after every case.
  const fs::path victim = out_ / "victim.txt";
  struct Case {
    const char* planted_suffix;
    const char* query;
  } cases[] = {{"", ""}, {".segdl", ""}, {".segdl", "?kv_accept_ranges=none"}, {"", "?kv_accept_ranges=none"},
               {".efdindex.tmp", ""}, {"", "?kv_zero_length=1"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.planted_suffix) + " " + c.query);
    // The victim is rewritten each time, so a write-through in one case cannot hide a later one.
    WriteFile(victim, "root's file");
    const fs::path target = out_ / ("t" + std::to_string(n++) + ".bin");
    fs::create_symlink(victim, target.string() + c.planted_suffix);
    // The result is not checked; only the victim's content matters here.
    Outcome out = Download({}, Url("payload.bin", 300000, c.query), target);
    EXPECT_TRUE(ReadFile(victim) == "root's file") << "the link was written through";
  }
}

TEST_F(LimitsTest, ASizeBeyondTheFreeSpaceFailsBeforeAllocating) {
  const fs::path target = out_ / "huge.bin";
  const auto started = std::chrono::steady_clock::now();
  // The claimed size is the real 100000 bytes plus the delta, 1125899906842624, giving
  // 1125899906942624 in the expected log line.
  Outcome out = Download({}, Url("huge.bin", 100000, "?kv_size_delta=1125899906842624"), target);
  EXPECT_EQ(out.result, Result::INSUFFICIENT_DISK_SPACE) << out.lines->Dump();
  EXPECT_STREQ(segdl::GetResultString(out.result), "INSUFFICIENT_DISK_SPACE");
  EXPECT_TRUE(out.lines->Contains("Not enough disk space: file size 1125899906942624, free ")) << out.lines->Dump();
  // The ten-second bound shows the refusal happens at once, without trying to allocate the space.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(target.string() + ".segdl"));
  EXPECT_FALSE(fs::exists(target.string() + ".efdindex"));
  // No GET is sent: the task stops after the probe.
  EXPECT_EQ(Stats("huge.bin").get, 0);
}

TEST_F(LimitsTest, SegdlGetChecksTheFinishedFile) {
  const std::string content_name = "checked.bin";
  const std::string url = Url(content_name, 2 * 1024 * 1024);
  const std::string md5 = base::Md5Hex(Content(content_name));
  const std::string sha256 = base::HashHex(base::HashKind::kSha256, Content(content_name));
  std::string wrong_md5 = md5;
  // Changing only the first hex digit to another one makes a digest that surely differs from the
  // right one.
  wrong_md5[0] = wrong_md5[0] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> extra;
    int exit_code;
  } cases[] = {
      {"right md5", url, {"--md5", md5}, 0},
      {"right sha256", url, {"--sha256", sha256}, 0},
      {"wrong md5", url, {"--md5", wrong_md5}, 29},
      {"wrong sha256", url, {"--sha256", std::string(64, 'a')}, 29},
      {"server md5 right", url, {}, 0},
      {"server md5 wrong", url + "?kv_md5=bad", {}, 29},
      {"server md5 as hex", url + "?kv_md5=hex", {}, 0},
      {"no server md5", url + "?kv_md5=none", {}, 0},
      {"not hex", url, {"--md5", "xyz"}, 2},
      {"both", url, {"--md5", md5, "--sha256", sha256}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = out_ / (std::string(c.name) + ".bin");
    // If each slice holds at most 600000 bytes, the 2097152-byte file spans four slices for three
    // threads.
    std::vector<std::string> args = {c.url, target.string(), "--threads", "3", "--slice-size", "600000"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(RunGet(args), c.exit_code);
    EXPECT_EQ(fs::exists(target), c.exit_code == 0);
    if (c.exit_code == 0) {
      EXPECT_TRUE(ReadFile(target) == Content(content_name));
    }
  }
}

// A server that stops sending ends the run after the stall limit, not never.
TEST_F(LimitsTest, SegdlGetStopsOnAStalledServer) {
  const fs::path target = out_ / "stalled.bin";
  const auto started = std::chrono::steady_clock::now();
  // The server stops after 100000 bytes, and --stall-seconds 2 sets the limit. The test expects
  // exit code 124 and a run well inside RunGet's 40-second timeout.
  EXPECT_EQ(RunGet({Url("stalled.bin", 1024 * 1024, "?kv_stall_after=100000&kv_stall_ms=60000"), target.string(),
                    "--stall-seconds", "2"},
                   std::chrono::seconds(40)),
            124);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace segdl_test
