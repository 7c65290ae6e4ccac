// The hash that follows a download: it must end as the hash of the bytes on disk, also when
// bytes below its front are written again, and it must say so when the file falls short.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/hash.h"
#include "download_test_base.h"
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

}  // namespace
}  // namespace segdl_test
