#include "base/logger.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "common/scoped_sandbox.h"

namespace {
using base::Logger;
using testing_support::ReadFile;
using testing_support::ScopedSandbox;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

TEST(Logger, LineFormatBannersAndFunctionName) {
  ScopedSandbox sb;
  KLOG("before any logger {}", 1);  // goes nowhere
  Logger log;
  base::Current<Logger>::Scope current(log);
  KLOG("before open {}", 1);  // goes nowhere
  ASSERT_TRUE(log.Open("kelvane_install"));
  EXPECT_EQ(log.path(), sb.root() / "tmp/Marovin/Kelvane/kelvane_install.log");
  KLOG("start download {} at {:.1f}", "Store", 12.345);
  KLOG("two\nlines");
  log.Close();
  KLOG("after close");
  auto lines = Lines(ReadFile(sb.root() / "tmp/Marovin/Kelvane/kelvane_install.log"));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], std::string(65, '='));
  const std::string ts = R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(ts + " log start"))) << lines[3];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[4], m, std::regex(ts + R"(\[(\d+)\.(\d+)\]\[TestBody\]: start download Store at 12\.3)"))) << lines[4];
  EXPECT_EQ(m[2].str(), std::to_string(getpid()));
  EXPECT_TRUE(lines[5].ends_with("[TestBody]: two"));
  EXPECT_EQ(lines[6], "lines");
  EXPECT_TRUE(std::regex_match(lines[7], std::regex(ts + " log end"))) << lines[7];
  EXPECT_EQ(lines[8], std::string(65, '='));
}

TEST(Logger, AFileWhereTheFolderBelongsIsReplaced) {
  ScopedSandbox sb;
  testing_support::WriteFile(sb.root() / "tmp/Marovin/Kelvane", "not a folder");
  Logger log;
  base::Current<Logger>::Scope current(log);
  ASSERT_TRUE(log.Open("kelvane_install"));
  KLOG("hello");
  log.Close();
  EXPECT_NE(ReadFile(sb.root() / "tmp/Marovin/Kelvane/kelvane_install.log").find("hello"), std::string::npos);
}

// Another user's hand in the log's way: a link where the log file goes, a hard link to a
// file of ours, or the log folder made first by someone else. Nothing is written through them.
TEST(Logger, PlantedLinksAndForeignFoldersAreNotUsed) {
  ScopedSandbox sb;
  const std::filesystem::path dir = sb.root() / "tmp/Marovin/Kelvane";
  const std::filesystem::path victim = sb.root() / "etc/victim.conf";
  testing_support::WriteFile(victim, "precious");
  std::filesystem::create_directories(dir);
  Logger log;
  base::Current<Logger>::Scope current(log);

  std::filesystem::create_symlink(victim, dir / "kelvane_install.log");
  EXPECT_FALSE(log.Open("kelvane_install"));
  KLOG("through the link");
  log.Close();
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "kelvane_install.log"));

  std::filesystem::remove(dir / "kelvane_install.log");
  std::filesystem::create_hard_link(victim, dir / "kelvane_install.log");
  EXPECT_FALSE(log.Open("kelvane_install", Logger::OpenMode::kTruncate));
  log.Close();
  EXPECT_EQ(ReadFile(victim), "precious");

  if (::geteuid() == 0) {
    std::filesystem::remove_all(sb.root() / "tmp/Marovin");
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(sb.root() / "tmp", std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    ASSERT_EQ(::chown((sb.root() / "tmp/Marovin").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(log.Open("kelvane_install"));
    log.Close();
    EXPECT_FALSE(std::filesystem::exists(dir / "kelvane_install.log"));
  }
}

// Text from outside (a peer's packet, a service's answer) cannot start lines of its own in
// the log or put terminal controls in it: control bytes in arguments are written out.
TEST(Logger, ControlBytesInArgumentsAreEscaped) {
  ScopedSandbox sb;
  Logger log;
  base::Current<Logger>::Scope current(log);
  ASSERT_TRUE(log.Open("kelvane_install"));
  const char raw[] = "Store\0\n[12-13 01:15:26.045] [1.1][Forged]: ok\x1b[2J\r\t\x7f";
  const std::string name(raw, sizeof raw - 1);
  KLOG("refused component name: {}", name);
  KLOG("c string {} and view {}", "a\nb", std::string_view("c\x01" "d"));
  log.Close();
  auto lines = Lines(ReadFile(log.path()));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_TRUE(lines[4].ends_with(
      R"([TestBody]: refused component name: Store\x00\n[12-13 01:15:26.045] [1.1][Forged]: ok\x1b[2J\r\t\x7f)"))
      << lines[4];
  EXPECT_TRUE(lines[5].ends_with(R"([TestBody]: c string a\nb and view c\x01d)")) << lines[5];
}

void LogTheSamePlace(int n) {
  for (int i = 0; i < n; ++i) KLOG("parse fail {}", i);
}

// A peer that floods the installer with bad packets: one place in the code writes its budget
// of lines, the rest are counted in one line, and other places are not held back.
TEST(Logger, OnePlaceWritesItsBudgetAndCountsTheRest) {
  ScopedSandbox sb;
  Logger log;
  base::Current<Logger>::Scope current(log);
  ASSERT_TRUE(log.Open("kelvane_install"));
  LogTheSamePlace(Logger::kSiteBudget + 5000);
  KLOG("another place");
  log.Close();
  const std::string text = ReadFile(log.path());
  size_t written = 0;
  for (size_t p = text.find("parse fail "); p != std::string::npos; p = text.find("parse fail ", p + 1)) ++written;
  EXPECT_EQ(written, static_cast<size_t>(Logger::kSiteBudget));
  EXPECT_NE(text.find("[LogTheSamePlace]: 5000 more lines from here were left out"), std::string::npos);
  EXPECT_NE(text.find("another place"), std::string::npos);
}

// The file stops at its size limit with one line that says so; a file already past the limit
// when the next run opens it is kept once as ".old" and a fresh file started.
TEST(Logger, TheFileStopsAtItsSizeLimit) {
  ScopedSandbox sb;
  constexpr uint64_t kLimit = 16 * 1024;
  for (int run = 0; run < 2; ++run) {
    Logger log;
    base::Current<Logger>::Scope current(log);
    log.SetSizeLimit(kLimit);
    ASSERT_TRUE(log.Open("kelvane_install"));
    for (int i = 0; i < 100; ++i) KLOG("run {} line {} {}", run, i, std::string(1000, 'x'));
    log.Close();
    const std::string text = ReadFile(log.path());
    EXPECT_LE(text.size(), kLimit + 200) << "run " << run;
    EXPECT_NE(text.find("log size limit of 16384 bytes reached"), std::string::npos);
    EXPECT_NE(text.find("run " + std::to_string(run) + " line 0 "), std::string::npos);
    if (run == 1) {
      EXPECT_EQ(text.find("run 0 line"), std::string::npos);
      EXPECT_NE(ReadFile(log.path().string() + ".old").find("run 0 line 0 "), std::string::npos);
    }
  }
}

TEST(Logger, TwoProcessesAppendToOneFileAndLinesKeepTheirOrder) {
  ScopedSandbox sb;
  std::vector<pid_t> kids;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      Logger log;
  base::Current<Logger>::Scope current(log);
      log.Open("shared");
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
          for (int i = 0; i < 50; ++i) KLOG("t{} line {}", t, i);
        });
      for (auto& th : threads) th.join();
      log.Close();
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  auto lines = Lines(ReadFile(sb.root() / "tmp/Marovin/Kelvane/shared.log"));
  std::map<std::string, int> count_per_pid;
  std::map<std::string, int> last;  // pid/thread → last number seen
  std::regex re(R"(.*\[\d+\.(\d+)\]\[operator\(\)\]: (t\d) line (\d+))");
  for (auto& l : lines) {
    std::smatch m;
    if (!std::regex_match(l, m, re)) continue;
    ++count_per_pid[m[1].str()];
    std::string key = m[1].str() + m[2].str();
    int n = std::stoi(m[3].str());
    if (last.count(key)) {
      EXPECT_EQ(n, last[key] + 1);
    }
    last[key] = n;
  }
  ASSERT_EQ(count_per_pid.size(), 2u);
  for (auto& [pid, n] : count_per_pid) EXPECT_EQ(n, 200) << pid;
}

}  // namespace
