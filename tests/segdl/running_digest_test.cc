// The hash that follows a download: it must end as the hash of the bytes on disk, also when
// bytes below its front are written again, and it must say so when the file falls short.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/hash.h"
#include "download_test_base.h"
#include "segdl/index_file.h"
#include "segdl/running_digest.h"

namespace segdl_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void WriteAt(const fs::path& path, int64_t offset, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

bool WaitHashed(const segdl::RunningDigest& d, int64_t n) {
  for (int i = 0; i < 500 && d.hashed() < n; ++i) std::this_thread::sleep_for(2ms);
  return d.hashed() == n;
}

TEST(RunningDigestTest, FollowsTheFrontAndStartsOverAfterARewrite) {
  kvtest::TempDir dir("digest-");
  const fs::path file = dir.path() / "f.bin";
  const std::string first = MakeContent(3 << 20, 1);
  const std::string other = MakeContent(1 << 20, 2);
  WriteAt(file, 0, first.substr(0, 1 << 20));
  segdl::RunningDigest d(base::HashKind::kMd5, file.string());
  d.Advance(1 << 20);
  ASSERT_TRUE(WaitHashed(d, 1 << 20));
  // Later bytes land first; the front moves only when the gap is filled.
  WriteAt(file, 2 << 20, first.substr(2 << 20));
  WriteAt(file, 1 << 20, first.substr(1 << 20, 1 << 20));
  d.Advance(3 << 20);
  ASSERT_TRUE(WaitHashed(d, 3 << 20));
  // The first MiB is written again with other bytes: what was hashed no longer counts.
  d.Restart();
  WriteAt(file, 0, other);
  std::string final_bytes = other + first.substr(1 << 20);
  EXPECT_EQ(d.Finish(3 << 20), base::Md5Hex(final_bytes));
}

TEST(RunningDigestTest, AFileShorterThanItsSizeHasNoHash) {
  kvtest::TempDir dir("digest-");
  const fs::path file = dir.path() / "short.bin";
  WriteAt(file, 0, MakeContent(1000, 3));
  segdl::RunningDigest d(base::HashKind::kSha256, file.string());
  EXPECT_EQ(d.Finish(2000), std::nullopt);
  segdl::RunningDigest missing(base::HashKind::kMd5, (dir.path() / "none.bin").string());
  EXPECT_EQ(missing.Finish(10), std::nullopt);
}

class RunningHashDownloadTest : public DownloadTest {};

TEST_F(RunningHashDownloadTest, MatchesTheFileForEveryTypeAndSlicing) {
  const std::string name = "running.bin";
  const int64_t size = 5 * 1024 * 1024 + 123;
  Url(name, size);
  const std::string& content = Content(name);
  struct Case {
    const char* label;
    segdl::HashType type;
    base::HashKind kind;
    int threads;
    int64_t slice;
  };
  const Case cases[] = {
      {"md5, one slice", segdl::HashType::kMd5, base::HashKind::kMd5, 1, 0},
      {"md5, small slices on four connections", segdl::HashType::kMd5, base::HashKind::kMd5, 4, 256 * 1024},
      {"crc32", segdl::HashType::kCrc32, base::HashKind::kCrc32, 2, 1024 * 1024},
      {"sha1", segdl::HashType::kSha1, base::HashKind::kSha1, 2, 1024 * 1024},
      {"sha256", segdl::HashType::kSha256, base::HashKind::kSha256, 3, 700 * 1024},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    segdl::Options o;
    o.thread_num = c.threads;
    if (c.slice > 0) {
      o.slice_policy = segdl::SlicePolicy::kFixedSize;
      o.slice_policy_value = c.slice;
    }
    o.running_hash_type = c.type;
    // An expected value of the same type is checked against the running hash.
    o.hash_type = c.type;
    o.hash_value = base::HashHex(c.kind, content);
    const fs::path target = out_ / ("running" + std::to_string(n++) + ".bin");
    Outcome out = Download(o, Url(name, size), target);
    ASSERT_EQ(out.result, segdl::Result::SUCCESSED) << out.lines->Dump();
    EXPECT_TRUE(out.lines->Contains("Hash check passed.")) << out.lines->Dump();
    EXPECT_EQ(out.digest, base::HashHex(c.kind, content));
    EXPECT_FALSE(out.lines->Contains("Running hash failed")) << out.lines->Dump();
  }
}

// Stops a throttled MD5-hashed download of `name` once two of its slices are on disk and
// returns the index it left.
segdl::IndexData StopHalfWay(const std::string& url, const fs::path& target, bool hash_wanted = true) {
  segdl::Options o;
  // Someone takes the hash (as the installer does); without that nobody asked for one.
  if (hash_wanted) o.digest_functor = [](const std::string&) {};
  o.thread_num = 2;
  o.slice_policy = segdl::SlicePolicy::kFixedSize;
  o.slice_policy_value = 512 * 1024;
  o.split_idle_slices = false;
  o.running_hash_type = segdl::HashType::kMd5;
  auto lines = std::make_shared<Lines>();
  o.verbose_functor = lines->Sink();
  segdl::Downloader d(o);
  auto future = d.start(url, target.string());
  EXPECT_TRUE(lines->WaitFor("Slice<4> start downloading.", 20000)) << lines->Dump();
  // Let the hash catch up with the finished slices before the stop saves its state.
  std::this_thread::sleep_for(300ms);
  d.stop();
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
  segdl::IndexParse parsed = segdl::ParseIndex(ReadFile(target.string() + ".efdindex"));
  EXPECT_TRUE(parsed.ok) << parsed.error;
  return parsed.data;
}

// A resumed download goes on hashing from the state its index kept, instead of reading the
// file's first part again; the finished hash is the file's.
TEST_F(RunningHashDownloadTest, AResumedDownloadGoesOnFromTheSavedState) {
  const int64_t size = 4 * 1024 * 1024;
  const std::string url = Url("resumed-hash.bin", size, "?kv_throttle=2000000");
  const fs::path target = out_ / "resumed-hash.bin";
  const segdl::IndexData index = StopHalfWay(url, target);
  ASSERT_TRUE(index.running_digest.has_value());
  EXPECT_EQ(index.running_digest->kind, "md5");
  ASSERT_GE(index.running_digest->offset, 1024 * 1024) << "two slices of 512 KiB were on disk";

  segdl::Options o;
  o.thread_num = 2;
  o.running_hash_type = segdl::HashType::kMd5;
  Outcome out = Download(o, url, target);
  ASSERT_EQ(out.result, segdl::Result::SUCCESSED) << out.lines->Dump();
  EXPECT_TRUE(out.lines->Contains("Load exist slice success.")) << out.lines->Dump();
  EXPECT_TRUE(out.lines->Contains("Running hash goes on from offset " + std::to_string(index.running_digest->offset)))
      << out.lines->Dump();
  EXPECT_FALSE(out.lines->Contains("Running hash starts over")) << out.lines->Dump();
  EXPECT_EQ(out.digest, base::Md5Hex(Content("resumed-hash.bin")));
}

// A running hash nobody takes (no digest_functor, no hash to check) is not computed at all:
// the stopped download's index holds no hash state.
TEST_F(RunningHashDownloadTest, AHashNobodyTakesIsNotComputed) {
  const int64_t size = 4 * 1024 * 1024;
  const std::string url = Url("unwanted-hash.bin", size, "?kv_throttle=2000000");
  const segdl::IndexData index = StopHalfWay(url, out_ / "unwanted-hash.bin", /*hash_wanted=*/false);
  EXPECT_FALSE(index.running_digest.has_value());
  EXPECT_GT(index.slices.size(), 1u);
}

// A state that cannot be trusted (another kind, past the bytes on disk, not a state, not
// there at all as in an index of an older version, or malformed) leaves the slices resumable
// and the hash starts over from the file's first byte, saying why; the hash is still right.
TEST_F(RunningHashDownloadTest, AStateThatCannotBeTrustedIsNotUsed) {
  const int64_t size = 4 * 1024 * 1024;
  struct Case {
    const char* label;
    std::function<void(std::string& index_json)> spoil;
    const char* why;
  };
  auto set_digest = [](std::string& text, const std::string& value) {
    const size_t at = text.find("\"running_digest\":");
    ASSERT_NE(at, std::string::npos);
    const size_t end = text.find('}', at);
    text.replace(at, end + 1 - at, value.empty() ? std::string() : "\"running_digest\":" + value);
    if (value.empty() && text[at] == ',') text.erase(at, 1);
  };
  const Case cases[] = {
      {"another kind", [&](std::string& t) { t.replace(t.find("\"md5\""), 5, "\"crc32\""); }, "holds a crc32 state"},
      {"past the bytes on disk",
       [&](std::string& t) { set_digest(t, R"({"kind":"md5","offset":4194304,"state":"00"})"); }, "is past the bytes"},
      {"not a state", [&](std::string& t) { set_digest(t, R"({"kind":"md5","offset":0,"state":"zz"})"); },
       "does not fit its offset"},
      {"an older index", [&](std::string& t) { set_digest(t, ""); }, "holds no hash state"},
      {"malformed", [&](std::string& t) { set_digest(t, "5"); }, "running_digest is unusable"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "spoilt-hash-" + std::to_string(n++) + ".bin";
    const std::string url = Url(name, size, "?kv_throttle=2000000");
    const fs::path target = out_ / name;
    const segdl::IndexData index = StopHalfWay(url, target);
    ASSERT_TRUE(index.running_digest.has_value());
    const std::string index_path = target.string() + ".efdindex";
    std::string text = ReadFile(index_path);
    c.spoil(text);
    WriteFile(index_path, text);

    segdl::Options o;
    o.thread_num = 2;
    o.running_hash_type = segdl::HashType::kMd5;
    std::vector<std::string> notices;
    o.digest_notice_functor = [&](const std::string& why) { notices.push_back(why); };
    Outcome out = Download(o, url, target);
    ASSERT_EQ(out.result, segdl::Result::SUCCESSED) << out.lines->Dump();
    EXPECT_TRUE(out.lines->Contains("Load exist slice success.")) << out.lines->Dump();
    ASSERT_EQ(notices.size(), 1u) << out.lines->Dump();
    EXPECT_NE(notices[0].find(c.why), std::string::npos) << notices[0];
    EXPECT_EQ(out.digest, base::Md5Hex(Content(name)));
  }
}

}  // namespace
}  // namespace segdl_test
