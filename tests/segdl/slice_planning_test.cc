// How files are cut into slices, read from the slice table the downloader writes after
// planning, for downloads that then run to the end.
#include <gtest/gtest.h>

#include "download_test_base.h"

namespace segdl_test {
namespace {

namespace fs = std::filesystem;
using segdl::Result;
using segdl::SlicePolicy;

constexpr size_t kMiB = 1024 * 1024;

class SlicePlanningTest : public DownloadTest {};

// Collects the lines starting with '<' that come after the "Redirect URL: " line, and stops at
// "Disk cache per slice". Lines logged before the probe never count.
std::vector<std::string> SliceTable(const Lines& lines) {
  std::vector<std::string> table;
  bool after_probe = false;
  for (const std::string& l : lines.Snapshot()) {
    if (l.rfind("Redirect URL: ", 0) == 0) after_probe = true;
    if (after_probe && !l.empty() && l[0] == '<') table.push_back(l);
    if (after_probe && l.rfind("Disk cache per slice", 0) == 0) break;
  }
  return table;
}

TEST_F(SlicePlanningTest, PoliciesCutTheFileAsExpected) {
  struct Case {
    const char* file;
    size_t size;
    const char* query;
    SlicePolicy policy;
    int64_t value;
    std::vector<std::string> table;
  };
  // Traced from the tables. Automatic: 15 MiB stays one slice, while 16 MiB splits into 10 MiB + 6
  // MiB. Refused ranges give one open slice <0> [0~-1]. Fixed size: 2500000 in steps of 1000000
  // leaves a last slice of 500000. Fixed count: 1000001 / 3 = 333333 per slice, and the last slice
  // takes the rest, 333335.
  const Case cases[] = {
      {"15m.bin", 15 * kMiB, "", SlicePolicy::kAutomatic, 0, {"<1> [0~15728639] (15728640), Disk: 0, Buffer: 0\r\n"}},
      {"16m.bin", 16 * kMiB, "", SlicePolicy::kAutomatic, 0,
       {"<1> [0~10485759] (10485760), Disk: 0, Buffer: 0\r\n",
        "<2> [10485760~16777215] (6291456), Disk: 0, Buffer: 0\r\n"}},
      {"ranges-none.bin", 16 * kMiB, "?kv_accept_ranges=NoNe", SlicePolicy::kAutomatic, 0, {"<0> [0~-1] (*), Disk: 0, Buffer: 0\r\n"}},
      {"fixed-size.bin", 2500000, "", SlicePolicy::kFixedSize, 1000000,
       {"<1> [0~999999] (1000000), Disk: 0, Buffer: 0\r\n", "<2> [1000000~1999999] (1000000), Disk: 0, Buffer: 0\r\n",
        "<3> [2000000~2499999] (500000), Disk: 0, Buffer: 0\r\n"}},
      {"fixed-count.bin", 1000001, "", SlicePolicy::kFixedCount, 3,
       {"<1> [0~333332] (333333), Disk: 0, Buffer: 0\r\n", "<2> [333333~666665] (333333), Disk: 0, Buffer: 0\r\n",
        "<3> [666666~1000000] (333335), Disk: 0, Buffer: 0\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    segdl::Options o;
    o.thread_num = 1;
    o.slice_policy = c.policy;
    o.slice_policy_value = c.value;
    const fs::path target = out_ / c.file;
    Outcome out = Download(o, Url(c.file, c.size, c.query), target);
    ASSERT_EQ(out.result, Result::SUCCESSED) << out.lines->Dump();
    EXPECT_EQ(SliceTable(*out.lines), c.table) << out.lines->Dump();
    EXPECT_TRUE(ReadFile(target) == Content(c.file));
  }
}

TEST_F(SlicePlanningTest, RefusedRangesGiveOneOpenSliceFetchedInOneRequest) {
  segdl::Options o;
  o.thread_num = 4;
  const fs::path target = out_ / "open.bin";
  Outcome out = Download(o, Url("open.bin", 3 * kMiB, "?kv_accept_ranges=none"), target);
  ASSERT_EQ(out.result, Result::SUCCESSED) << out.lines->Dump();
  EXPECT_TRUE(out.lines->Contains("Slice<0>, Range: 0-INFINITE."));
  EXPECT_FALSE(out.lines->Contains("split"));
  // With four connections available, the server still sees a single GET, and no split happens.
  EXPECT_EQ(Stats("open.bin").get, 1);
  EXPECT_TRUE(ReadFile(target) == Content("open.bin"));
}

TEST_F(SlicePlanningTest, IdleConnectionsTakeOverHalfOfARunningSlice) {
  // One 6 MiB slice and four connections: the idle ones split the running slice, and the
  // pieces still add up to the file.
  segdl::Options o;
  o.thread_num = 4;
  const fs::path target = out_ / "split.bin";
  Outcome out = Download(o, Url("split.bin", 6 * kMiB, "?kv_throttle=4000000"), target);
  ASSERT_EQ(out.result, Result::SUCCESSED) << out.lines->Dump();
  EXPECT_GE(out.lines->Count(" split, new slice<"), 2) << out.lines->Dump();
  EXPECT_TRUE(ReadFile(target) == Content("split.bin"));
  // Bytes sent may exceed the file size only by less than four 256 KiB pieces, which bounds the
  // data fetched twice around splits.
  EXPECT_LT(Stats("split.bin").bytes_sent, static_cast<int64_t>(6 * kMiB + 4 * 256 * 1024));
}

}  // namespace
}  // namespace segdl_test
