// Process facts: /proc parsers, the name search over a fake tree, CPU share and private
// memory of real processes, and the hidden command runner.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "envinfo/process_facts.h"
#include "sandbox.h"

namespace envinfo {
namespace {

using namespace std::chrono_literals;

TEST(ProcParsers, StatLineWithAwkwardName) {
  // The name holds blanks and parentheses; utime 1500 and stime 250 follow the 11 fields.
  std::string stat = "4242 (my (odd) prog) S 1 4242 4242 0 -1 4194560 900 0 0 0 1500 250 0 0 20 0 3 0";
  EXPECT_EQ(ParseProcStatCpuTicks(stat), 1750u);
  EXPECT_EQ(ParseProcStatCpuTicks("4242 (x) S 1 2 3"), std::nullopt);
  EXPECT_EQ(ParseProcStatCpuTicks("no parenthesis"), std::nullopt);
  EXPECT_EQ(ParseProcStatCpuTicks("1 (x) S 1 1 1 0 -1 0 0 0 0 0 abc 1"), std::nullopt);

  std::string proc_stat = "cpu  100 20 30 4000 50 0 6 0 7 8\ncpu0 50 10 15 2000 25 0 3 0 0 0\nintr 1 2\n";
  EXPECT_EQ(ParseSystemCpuTicks(proc_stat), 4206u);  // guest times are inside user and nice
  EXPECT_EQ(ParseSystemCpuTicks("cpu0 1 2 3\n"), std::nullopt);
}

TEST(ProcParsers, PrivateMemoryFromMaps) {
  const char* maps =
      "55d0c0000000-55d0c0002000 r--p 00000000 08:01 131 /usr/bin/prog\n"       // code: no
      "55d0c0002000-55d0c0003000 rw-p 00002000 08:01 131 /usr/bin/prog\n"       // data: 0x1000
      "55d0c1000000-55d0c1021000 rw-p 00000000 00:00 0                  [heap]\n"  // 0x21000
      "7f0000000000-7f0000100000 ---p 00000000 00:00 0 \n"                      // reserved: no
      "7f0000100000-7f0000200000 rw-p 00000000 00:00 0 \n"                      // anonymous: 0x100000
      "7f0000200000-7f0000300000 rw-s 00000000 00:05 77 /dev/shm/x\n"           // shared: no
      "7f0000300000-7f0000301000 r--p 00000000 00:00 0 \n"                      // anonymous read-only
      "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0                  [stack]\n"  // 0x21000
      "7ffd00100000-7ffd00102000 r-xp 00000000 00:00 0                  [vdso]\n"   // no
      "garbage line\n";
  EXPECT_EQ(PrivateBytesFromMaps(maps), 0x1000u + 0x21000u + 0x100000u + 0x1000u + 0x21000u);
  EXPECT_EQ(PrivateBytesFromMaps(""), 0u);
}

TEST(ProcessNames, MatchWithoutRegardToCase) {
  SystemFiles files(envinfo_test::Fixture("machine_a"));
  // 123 by its executable link, 456 by its command line; 789 is bash.
  EXPECT_EQ(FindProcessesByNameIgnoreCase(files, "KelvaneStore.exe"), (std::vector<pid_t>{123, 456}));
  EXPECT_EQ(FindProcessesByNameIgnoreCase(files, "bash"), (std::vector<pid_t>{789}));
  EXPECT_TRUE(FindProcessesByNameIgnoreCase(files, "Kelvane.exe").empty());
}

TEST(ProcessCpu, UnreadableProcessGivesMinusOneAfterThreeTries) {
  ProcessCpuMeter meter;
  EXPECT_EQ(meter.Percent(0), -1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(meter.Percent(0x3ffffff0), -1);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 2s);
}

TEST(ProcessCpu, BusyProcessUsesSomeCpu) {
  std::atomic<bool> stop{false};
  std::thread spin([&] {
    volatile uint64_t x = 0;
    while (!stop) x = x + 1;
  });
  ProcessCpuMeter meter;
  int first = meter.Percent(getpid());
  std::this_thread::sleep_for(300ms);
  int second = meter.Percent(getpid());
  stop = true;
  spin.join();
  // One spinning thread of 2+ CPUs: a real share, never more than the whole machine.
  EXPECT_GE(first, 0);
  EXPECT_GT(second, 5);
  EXPECT_LE(second, 100);
}

TEST(ProcessMemory, CommittedMemoryCountsBeforeItIsTouched) {
  int64_t before = QueryProcessPrivateMemoryKb(getpid());
  EXPECT_GT(before, 0);
  const size_t size = 64u << 20;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  void* reserved = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  int64_t after = QueryProcessPrivateMemoryKb(getpid());
  munmap(p, size);
  munmap(reserved, size);
  // The committed 64 MiB count; the 64 MiB reservation does not.
  EXPECT_GE(after - before, 64 * 1024);
  EXPECT_LT(after - before, 100 * 1024);
  EXPECT_EQ(QueryProcessPrivateMemoryKb(0x3ffffff0), 0);
}

TEST(HiddenCommand, OutputAndErrorTogether) {
  std::string out = RunHiddenCommand({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(out, "out\nerr\n");
  EXPECT_EQ(RunHiddenCommand({"kv-no-such-program-here"}), "");
  EXPECT_EQ(RunHiddenCommand({}), "");
  auto start = std::chrono::steady_clock::now();
  std::string partial = RunHiddenCommand({"sh", "-c", "echo early; exec sleep 30"}, 300ms);
  EXPECT_EQ(partial, "early\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace envinfo
