#include "platform/clipboard.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/child_process_posix.h"
#include "platform/desktop_launch_posix.h"
#include "platform/program_lookup.h"

namespace platform {
namespace {

std::mutex& WriterMutex() {
  static std::mutex mu;
  return mu;
}
ClipboardWriter& Writer() {
  static ClipboardWriter w;
  return w;
}

bool HasEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Runs the helper as the desktop user with `text` on its standard input and waits for it to
// exit. Both helpers leave a child behind that serves the selection in the person's session
// after this process has ended; its output goes to /dev/null so that nothing here waits for it.
ClipboardResult RunWithInput(const std::vector<std::string>& args, std::string_view text) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return {ClipboardStep::kOpen, errno, std::strerror(errno)};
  pid_t pid = -1;
  internal::DesktopLaunch launch;
  launch.in_fd = in[0];
  int rc = internal::StartForDesktopUser(args[0], {args.begin() + 1, args.end()}, launch, &pid);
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

  internal::ChildEnd end = internal::WaitChild(pid, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (end.timed_out) return {ClipboardStep::kSet, ETIMEDOUT, args[0] + " did not finish"};
  if (end.exit_code != 0 || left != 0)
    return {ClipboardStep::kSet, end.exit_code ? end.exit_code : EPIPE, args[0] + " refused the text"};
  return {};
}

}  // namespace

void SetToolkitClipboardWriter(ClipboardWriter writer) {
  std::lock_guard lk(WriterMutex());
  Writer() = std::move(writer);
}

ClipboardResult SetClipboardText(std::string_view text) {
  // The helper programs first: what they hold stays on the clipboard after the installer
  // has ended, which a selection owned by the installer's own window would not.
  if (HasEnv("WAYLAND_DISPLAY")) {
    if (auto p = FindProgram("wl-copy")) return RunWithInput({p->string(), "--type", "text/plain;charset=utf-8"}, text);
  }
  if (HasEnv("DISPLAY")) {
    if (auto p = FindProgram("xclip")) return RunWithInput({p->string(), "-selection", "clipboard", "-in"}, text);
  }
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
  return {ClipboardStep::kOpen, ENOENT, "no clipboard: neither wl-copy on Wayland nor xclip on X11"};
}

}  // namespace platform
