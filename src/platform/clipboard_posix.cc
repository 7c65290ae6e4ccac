#include "platform/clipboard.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/program_lookup.h"

extern char** environ;

namespace platform {
namespace {

std::mutex& WriterMutex() {
  static std::mutex& mu = *new std::mutex();  // never destroyed: callers on detached threads
  return mu;
}
ClipboardWriter& Writer() {
  static ClipboardWriter& w = *new ClipboardWriter();
  return w;
}

bool HasEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Runs the helper with `text` on its standard input and waits for it to exit. Both helpers
// leave a child behind that serves the selection; its output goes to /dev/null so that
// nothing here waits for it.
ClipboardResult RunWithInput(const std::vector<std::string>& args, std::string_view text) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return {ClipboardStep::kOpen, errno, std::strerror(errno)};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    return {ClipboardStep::kOpen, rc, "cannot start " + args[0] + ": " + std::strerror(rc)};
  }
  // A helper that dies before reading must not take this process down with SIGPIPE.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(in[1], p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(in[1]);
  timespec zero{0, 0};
  while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return {ClipboardStep::kSet, errno, std::strerror(errno)};
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return {ClipboardStep::kSet, ETIMEDOUT, args[0] + " did not finish"};
    }
    usleep(5000);
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (code != 0 || left != 0) return {ClipboardStep::kSet, code ? code : EPIPE, args[0] + " refused the text"};
  return {};
}

}  // namespace

void SetToolkitClipboardWriter(ClipboardWriter writer) {
  std::lock_guard lk(WriterMutex());
  Writer() = std::move(writer);
}

ClipboardResult SetClipboardText(std::string_view text) {
  ClipboardWriter writer;
  {
    std::lock_guard lk(WriterMutex());
    writer = Writer();
  }
  if (writer) {
    if (std::optional<bool> taken = writer(text)) {
      if (*taken) return {};
      return {ClipboardStep::kSet, 0, "the window toolkit refused the text"};
    }
  }
  if (HasEnv("WAYLAND_DISPLAY")) {
    if (auto p = FindProgram("wl-copy")) return RunWithInput({p->string(), "--type", "text/plain;charset=utf-8"}, text);
  }
  if (HasEnv("DISPLAY")) {
    if (auto p = FindProgram("xclip")) return RunWithInput({p->string(), "-selection", "clipboard", "-in"}, text);
  }
  return {ClipboardStep::kOpen, ENOENT, "no clipboard: neither wl-copy on Wayland nor xclip on X11"};
}

}  // namespace platform
