/*
 * Tests of the process helpers: StartProcess with its options for waiting, timeout, line output,
 * detaching with a ChildReaper and running from a descriptor, plus process lookup by executable
 * name, RunAndCapture and the crash handler. Each test that leaves a child running kills and reaps
 * it itself, so no sleep outlives the test.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/crash_handler.h"

namespace {
using namespace std::chrono_literals;

TEST(Process, StartAndWaitReportsTheExitCode) {
  platform::StartOptions o;
  o.wait = true;
  // The shell's exit status 7 comes back as exit_code. A program that cannot be run gives started
  // false instead.
  auto r = platform::StartProcess("/bin/sh", {"-c", "exit 7"}, o);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 7);
  auto missing = platform::StartProcess("/nonexistent/program", {}, o);
  EXPECT_FALSE(missing.started);
}

// The callback gets stdout and stderr lines in one stream. A last line without a newline is still
// delivered. The 10 s bound shows the wait ends with the shell, not with the background sleep 30.
TEST(Process, OutputGoesToTheCallerLineByLine) {
  struct Case {
    const char* what;
    const char* script;
    std::vector<std::string> lines;
    int code;
  } cases[] = {
      {"both streams, last line unended", "echo one; echo two >&2; printf three; exit 3", {"one", "two", "three"}, 3},
      {"nothing", "exit 0", {}, 0},
      // A program the child left behind keeps the output open: the wait still ends with the child.
      {"a leftover holds the output", "echo before; sleep 30 & exit 4", {"before"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines;
    platform::StartOptions o;
    o.wait = true;
    o.output = [&](std::string_view line) { lines.emplace_back(line); };
    const auto started = std::chrono::steady_clock::now();
    auto r = platform::StartProcess("/bin/sh", {"-c", c.script}, o);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(lines, c.lines);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

TEST(Process, WaitWithTimeoutLeavesALongChildRunning) {
  platform::StartOptions o;
  o.wait = true;
  // A 100 ms timeout against a 5 s sleep leaves exit_code empty and the child still running.
  o.timeout = 100ms;
  auto r = platform::StartProcess("/bin/sleep", {"5"}, o);
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.exit_code.has_value());
  kill(r.pid, SIGKILL);
  waitpid(r.pid, nullptr, 0);
}

// A program started to run on its own is reaped when it ends, however long it ran: a zombie
// would still answer kill(pid, 0), and a watcher waiting for it to end would wait for ever.
TEST(Process, ADetachedProgramIsGoneOnceItEnds) {
  // The reaper must collect each detached child. Otherwise it stays a zombie, and ProcessIsGone
  // keeps returning false until the deadline.
  platform::ChildReaper reaper;
  platform::StartOptions o;
  o.detach = true;
  o.reaper = &reaper;
  for (const char* seconds : {"0", "0.3"}) {
    SCOPED_TRACE(seconds);
    auto r = platform::StartProcess("/bin/sleep", {seconds}, o);
    ASSERT_TRUE(r.started);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!platform::ProcessIsGone(r.pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(platform::ProcessIsGone(r.pid)) << "pid " << r.pid << " lingers";
  }
  // Two at once, the second ending first.
  auto slow = platform::StartProcess("/bin/sleep", {"0.5"}, o);
  auto fast = platform::StartProcess("/bin/sleep", {"0"}, o);
  ASSERT_TRUE(slow.started && fast.started);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!(platform::ProcessIsGone(slow.pid) && platform::ProcessIsGone(fast.pid)) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(platform::ProcessIsGone(fast.pid));
  EXPECT_TRUE(platform::ProcessIsGone(slow.pid));
}

TEST(Process, SnapshotFindsProcessesByExecutableName) {
  auto r = platform::StartProcess("/bin/sleep", {"5"}, {});
  ASSERT_TRUE(r.started);
  auto pids = platform::FindProcessesByExeName("sleep");
  EXPECT_NE(std::find(pids.begin(), pids.end(), r.pid), pids.end());
  // With ignore_case, SLEEP matches sleep; the default comparison is exact and finds nothing.
  auto any_case = platform::FindProcessesByExeName("SLEEP", /*ignore_case=*/true);
  EXPECT_NE(std::find(any_case.begin(), any_case.end(), r.pid), any_case.end());
  auto exact = platform::FindProcessesByExeName("SLEEP");
  EXPECT_EQ(std::find(exact.begin(), exact.end(), r.pid), exact.end());
  kill(r.pid, SIGKILL);
  waitpid(r.pid, nullptr, 0);
  EXPECT_TRUE(platform::FindProcessesByExeName("no-such-program.exe").empty());
}

TEST(Process, RunAndCaptureCollectsOutputAndHonoursTheTimeout) {
  EXPECT_EQ(platform::RunAndCapture({"/bin/echo", "hello"}), "hello\n");
  // Both a timeout and a program that cannot be started yield no value rather than partial output.
  EXPECT_FALSE(platform::RunAndCapture({"/bin/sleep", "5"}, 100ms).has_value());
  EXPECT_FALSE(platform::RunAndCapture({"no-such-program-kelvane"}).has_value());
}

// The child sets the write end before installing the handler, because the handler only has this
// global to write to.
int g_pipe = -1;
// The handler reports the signal number as one byte.
void WriteCrash(int sig, void*) {
  char c = static_cast<char>(sig);
  (void)!write(g_pipe, &c, 1);
}

TEST(CrashHandler, ReportsTheSignalAndStillDies) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    g_pipe = fds[1];
    platform::InstallCrashHandler(&WriteCrash);
    raise(SIGSEGV);
    _exit(0);
  }
  // Closing the parent's write end lets read return 0 instead of blocking if the child dies
  // without writing.
  close(fds[1]);
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, SIGSEGV);
  int st = 0;
  waitpid(pid, &st, 0);
  // The child still ends by SIGSEGV after the handler runs, so _exit(0) is never reached.
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGSEGV);
}

}  // namespace
