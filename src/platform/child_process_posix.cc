/*
 * Starts a program with posix_spawn, choosing its three standard streams and giving it a new
 * session, then polls for its end until a deadline. On time-out it kills the whole session. The
 * pid SpawnChild returns is the one WaitChild takes, and the session made at spawn is what lets
 * WaitChild's kill of -pid reach the child's own children.
 */
#include "platform/child_process_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace platform::internal {

int SpawnChild(const std::vector<std::string>& args, bool search_path, int in_fd, int out_fd, int err_fd, pid_t* pid) {
  if (args.empty()) return EINVAL;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const int fds[3] = {in_fd, out_fd, err_fd};
  for (int target = 0; target < 3; ++target) {
    // A negative descriptor opens /dev/null in its place: read-only for input, write-only for
    // output and error.
    if (fds[target] < 0)
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    else
      posix_spawn_file_actions_adddup2(&fa, fds[target], target);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // With POSIX_SPAWN_SETSIGMASK the empty mask keeps signals blocked in the calling thread from
  // staying blocked in the child. POSIX_SPAWN_SETSID makes the child lead a session whose group id
  // equals its pid.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  // argv needs non-const char*, so the pointers are taken from a copy of args.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = search_path ? posix_spawnp(pid, argv[0], &fa, &attr, argv.data(), environ)
                       : posix_spawn(pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

ChildEnd WaitChild(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  ChildEnd end;
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return end;
    if (std::chrono::steady_clock::now() >= deadline) {
      end.timed_out = true;
      // A negative pid signals the process group of that number, the one SETSID created.
      kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    usleep(5000);
  }
  // A child ended by SIGKILL (9) gives 128 + 9 = 137; exit_code stays -1 when waitpid failed.
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) end.exit_code = 128 + WTERMSIG(status);
  return end;
}

}  // namespace platform::internal
