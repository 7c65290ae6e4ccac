#include "platform/folder_chooser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <string_view>

#include "platform/child_process_posix.h"
#include "platform/desktop_launch_posix.h"
#include "platform/desktop_user.h"
#include "platform/folder_chooser_portal.h"
#include "platform/program_lookup.h"
#include "platform/sandbox.h"

namespace platform {
namespace fs = std::filesystem;

std::optional<fs::path> AcceptChosenFolder(std::string_view text) {
  // One line: a final newline is the chooser's, any other line break or control byte is not
  // part of a folder we install into.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty() || text.size() > 4096 || text.front() != '/') return std::nullopt;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  fs::path p = fs::path(text).lexically_normal();
  std::string s = p.string();
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

namespace {

constexpr auto kPersonTimeout = std::chrono::hours(1);

// The answer a test left in the sandbox: read once, then removed. Only a regular file of this
// user (or root) counts.
std::optional<std::string> TakeSandboxAnswer(bool* present) {
  *present = false;
  const fs::path file = SandboxFolderChooserAnswerFile();
  if (file.empty()) return std::nullopt;
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  *present = true;
  ::unlink(file.c_str());
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
      st.st_size <= 65536) {
    char buf[4096];
    for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(got));
    ::close(fd);
    return text;
  }
  ::close(fd);
  return std::nullopt;
}

// zenity as the desktop user.
std::optional<fs::path> ChooseWithZenity(const FolderChooserRequest& request) {
  auto zenity = FindProgram("zenity");
  if (!zenity) return std::nullopt;
  std::vector<std::string> args{"--file-selection", "--directory", "--modal"};
  if (!request.title.empty()) args.push_back("--title=" + request.title);
  if (!request.start_folder.empty()) args.push_back("--filename=" + (request.start_folder / "").string());
  if (request.parent_x11_window) args.push_back("--attach=" + std::to_string(request.parent_x11_window));
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  internal::DesktopLaunch launch;
  launch.out_fd = pipefd[1];
  pid_t pid = -1;
  int rc = internal::StartForDesktopUser(*zenity, args, launch, &pid);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t got = ::read(pipefd[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (out.size() < 65536) out.append(buf, static_cast<size_t>(got));
  }
  ::close(pipefd[0]);
  internal::ChildEnd end = internal::WaitChild(pid, std::chrono::steady_clock::now() + kPersonTimeout);
  // 0: chosen; anything else is no folder (1: cancelled, 5: zenity's own time-out, 127: not
  // executed, 255 or a signal: no display).
  if (end.timed_out || end.exit_code != 0) return std::nullopt;
  return AcceptChosenFolder(out);
}

// A session bus to ask: named in the environment or at its usual place. Without one the
// portal is not asked at all, so no bus is started on the display's behalf.
bool HasSessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  return runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class SystemChooser final : public FolderChooser {
 public:
  std::optional<fs::path> Choose(const FolderChooserRequest& request) override {
    bool answered = false;
    std::optional<std::string> answer = TakeSandboxAnswer(&answered);
    if (answered) return answer ? AcceptChosenFolder(*answer) : std::nullopt;
    // The portal is asked in-process only by the desktop user; an elevated process would
    // reach the user's bus as root, so it uses zenity, started as that user.
    if (::geteuid() == DesktopUserId() && HasSessionBus()) {
      internal::PortalAnswer portal = internal::ChooseWithPortal(request);
      if (portal.answered) return portal.folder ? AcceptChosenFolder(portal.folder->string()) : std::nullopt;
    }
    return ChooseWithZenity(request);
  }
};

}  // namespace

bool SystemFolderChooserAvailable() {
  const fs::path answer = SandboxFolderChooserAnswerFile();
  struct stat st {};
  if (!answer.empty() && ::lstat(answer.c_str(), &st) == 0) return true;
  if (::geteuid() == DesktopUserId() && HasSessionBus()) return true;
  return FindProgram("zenity").has_value();
}

FolderChooser& SystemFolderChooser() {
  static SystemChooser chooser;
  return chooser;
}

fs::path SandboxFolderChooserAnswerFile() {
  const fs::path root = SandboxRoot();
  return root.empty() ? fs::path() : root / "folder-chooser-answer";
}

}  // namespace platform
