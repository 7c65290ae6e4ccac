// The machine's CPU use from /proc/stat.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "envinfo/system_cpu.h"

namespace envinfo {
namespace {

// The expected values are idle plus iowait against the sum of every number: 800+45 gives 845 and
// 100+5+50+800+45 gives 1000. The second case finds the cpu line after another line and has only
// four numbers, so there is no iowait. A line with a non-number, a line with only two numbers, or
// only per-core lines give no result.
TEST(SystemCpu, ParsesTheAllCpuLine) {
  struct Case {
    const char* text;
    std::optional<CpuTimes> want;
  } cases[] = {
      {"cpu  100 5 50 800 45 0 0 0 0 0\ncpu0 1 2 3 4\n", CpuTimes{845, 1000}},
      {"intr 1 2\ncpu  10 0 10 80\n", CpuTimes{80, 100}},  // before the line, no iowait
      {"cpu0 1 2 3 4\n", std::nullopt},
      {"cpu  1 2 x\n", std::nullopt},
      {"cpu  1 2\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseSystemCpuTimes(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->idle, c.want->idle) << c.text;
      EXPECT_EQ(got->total, c.want->total) << c.text;
    }
  }
}

// 75 traces as idle rising 50 while the total rises 200, so 150 of 200 ticks were busy. An empty
// first sample measures from boot: 155 busy of 1000 is 15.5, kept as 15. No elapsed ticks, or idle
// going backwards, gives -1.
TEST(SystemCpu, UsageBetweenTwoSamples) {
  EXPECT_EQ(CpuUsagePercent({800, 1000}, {850, 1200}), 75);
  EXPECT_EQ(CpuUsagePercent({}, {845, 1000}), 15);  // the first measurement counts from boot
  EXPECT_EQ(CpuUsagePercent({800, 1000}, {800, 1000}), -1);
  EXPECT_EQ(CpuUsagePercent({900, 1000}, {800, 1100}), -1);
}

// The first query's result is ignored; it only leaves a sample behind for the second. The second
// sees the total grow from 1000 to 1200 and idle from 800 to 900, so 100 busy ticks of 200 give
// 50. A tree without proc/stat gives -1.
TEST(SystemCpu, QueryReadsProcStatAndRemembersTheSample) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "kv-cpu-XXXXXX").string();
  const fs::path root = mkdtemp(tmpl.data());
  fs::create_directories(root / "proc");
  // Each call opens a temporary stream that truncates proc/stat, so the second write replaces the
  // first.
  auto write = [&](const char* text) { std::ofstream(root / "proc/stat") << text; };
  SystemFiles files(root);
  write("cpu  100 0 100 800 0\n");
  QuerySystemCpuUsagePercent(files);
  write("cpu  150 0 150 900 0\n");
  EXPECT_EQ(QuerySystemCpuUsagePercent(files), 50);
  EXPECT_EQ(QuerySystemCpuUsagePercent(SystemFiles(root / "missing")), -1);
  fs::remove_all(root);
}

}  // namespace
}  // namespace envinfo
