// Servers that do not answer as asked must end in a clear failure or a correct file, never
// in a wrong file reported as "SUCCESSED"; failing slices are retried a bounded number of
// times.
#include <gtest/gtest.h>

#include "base/hash.h"
#include "download_test_base.h"

namespace segdl_test {
namespace {

namespace fs = std::filesystem;
using segdl::Result;

constexpr int64_t kMiB = 1024 * 1024;

class MisbehavingServerTest : public DownloadTest {};

TEST_F(MisbehavingServerTest, EndsInTheRightFileOrAClearFailure) {
  struct Case {
    const char* file;
    const char* query;
    int threads;
    Result expected;
    const char* line;
  };
  const Case cases[] = {
      // 200 and the whole file for range requests: fall back to one slice from offset 0.
      {"ignored-range.bin", "?kv_ignore_range=1", 4, Result::SUCCESSED,
       "Server ignores range requests, downloading the file as one slice."},
      // 206 answers that run past the requested range: the surplus is dropped.
      {"extra.bin", "?kv_extra_bytes=70000", 2, Result::SUCCESSED, "received more bytes than requested"},
      // The probe reports another size than the transfers.
      {"grown.bin", "?kv_head_size_delta=100", 2, Result::SLICE_DOWNLOAD_FAILED,
       "File size has changed during download: 3145828 -> 3145728."},
      {"shrunk.bin", "?kv_head_size_delta=-100", 2, Result::SLICE_DOWNLOAD_FAILED,
       "File size has changed during download: 3145628 -> 3145728."},
      // Every answer states a size the body never reaches.
      {"overstated.bin", "?kv_size_delta=100", 2, Result::SLICE_DOWNLOAD_FAILED, "not qualified"},
      // Error pages are not written into the file.
      {"error-page.bin", "?kv_get_status=500", 1, Result::SLICE_DOWNLOAD_FAILED,
       "Slice<1> HTTP response code error, code: 500."},
      // A connection dropped once is made good by the retry.
      {"dropped-once.bin", "?kv_drop_after=100000&kv_first=1", 1, Result::SUCCESSED, "Re-download slice<1>."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    segdl::Options o;
    o.thread_num = c.threads;
    o.slice_policy = segdl::SlicePolicy::kFixedSize;
    o.slice_policy_value = kMiB;
    // The hash that follows the download must end as the hash of the file that was kept,
    // whatever was rewritten on the way.
    o.running_hash_type = segdl::HashType::kMd5;
    const fs::path target = out_ / c.file;
    Outcome out = Download(o, Url(c.file, 3 * kMiB, c.query), target);
    EXPECT_EQ(out.result, c.expected) << out.lines->Dump();
    EXPECT_TRUE(out.lines->Contains(c.line)) << out.lines->Dump();
    if (c.expected == Result::SUCCESSED) {
      EXPECT_TRUE(ReadFile(target) == Content(c.file));
      EXPECT_EQ(out.digest, base::Md5Hex(Content(c.file)));
      EXPECT_FALSE(out.lines->Contains("Running hash failed")) << out.lines->Dump();
    } else {
      EXPECT_FALSE(fs::exists(target));
      EXPECT_FALSE(out.digest.has_value());
    }
  }
}

TEST_F(MisbehavingServerTest, AFailingSliceIsTriedThreeTimesOnly) {
  struct Case {
    const char* file;
    const char* query;
  };
  // A closed slice, and an open one (ranges refused) whose body keeps ending short.
  for (const Case& c : {Case{"always-dropped.bin", "?kv_drop_after=100000"},
                        Case{"open-dropped.bin", "?kv_drop_after=100000&kv_accept_ranges=none"}}) {
    SCOPED_TRACE(c.file);
    const fs::path target = out_ / c.file;
    Outcome out = Download({}, Url(c.file, kMiB, c.query), target);
    EXPECT_EQ(out.result, Result::SLICE_DOWNLOAD_FAILED) << out.lines->Dump();
    EXPECT_EQ(Stats(c.file).get, 3);
    EXPECT_EQ(out.lines->Count("Re-download slice<"), 2) << out.lines->Dump();
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::exists(target.string() + ".efdindex"));
  }
}

}  // namespace
}  // namespace segdl_test
