/*
 * Runs a program with its standard output and standard error on one pipe and reads that pipe until
 * it closes or the time limit passes. Then it waits for the program to end under the same
 * deadline.
 */
#include "platform/hidden_command.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/child_process_posix.h"

namespace platform {

CapturedRun RunHidden(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  CapturedRun r;
  if (args.empty()) return r;
  int fds[2];
  // The child gets the write end as both its output and its error, so the two arrive interleaved
  // in the order written.
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  pid_t pid = -1;
  int rc = internal::SpawnChild(args, /*search_path=*/true, -1, fds[1], fds[1], &pid);
  // The parent closes its write end at once, so read sees end of file when the child closes its
  // copy.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return r;
  }
  r.started = true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll timeout or error ends the reading; the same deadline then bounds WaitChild.
    if (n <= 0) break;
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    r.output.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  // A program may close its output and keep running: the time limit holds for its end too.
  internal::ChildEnd end = internal::WaitChild(pid, deadline);
  r.timed_out = end.timed_out;
  r.exit_code = end.exit_code;
  return r;
}

}  // namespace platform
