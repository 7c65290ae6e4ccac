#include "platform/journal_export.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/program_lookup.h"
#include "platform/sandbox.h"
#include "platform/shared_objects.h"

extern char** environ;

namespace platform {

FileStatus ExportJournal(JournalScope scope, std::chrono::hours since, int out_fd, std::chrono::milliseconds timeout) {
  auto program = FindProgram("journalctl");
  if (!program) return {ENOENT, "journalctl not found"};
  std::vector<std::string> args = {program->string(), "--no-pager", "--quiet", "--output=short-iso-precise",
                                   "--since=-" + std::to_string(since.count()) + "h"};
  if (scope == JournalScope::kSystem) args.push_back("--system");
  else if (IsElevated() && DesktopUserId() != 0) args.push_back("_UID=" + std::to_string(DesktopUserId()));
  else args.push_back("--user");

  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return {errno, std::string("pipe: ") + std::strerror(errno)};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(err[1]);
  if (rc != 0) {
    ::close(err[0]);
    return {rc, std::string("cannot start journalctl: ") + std::strerror(rc)};
  }
  std::string stderr_text;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  char buf[1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{err[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timed_out = n == 0;
      break;
    }
    ssize_t got = ::read(err[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (stderr_text.size() < 4096) stderr_text.append(buf, static_cast<size_t>(got));
  }
  ::close(err[0]);
  int status = 0;
  while (!timed_out) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    usleep(5000);
  }
  if (timed_out) {
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {ETIMEDOUT, "journalctl ran too long"};
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (code == 0) return {};
  std::string first = stderr_text.substr(0, stderr_text.find('\n'));
  return {code, "journalctl: " + first};
}

}  // namespace platform
