/*
 * Gets a folder from the person at the screen by trying, in order, a test's answer file inside a
 * sandbox, the desktop portal through the helper, and zenity run as the desktop user. The search
 * stops at the first of them that showed or supplied an answer. Each chooser's raw text passes
 * through AcceptChosenFolder before it becomes a folder. SystemFolderChooser wraps
 * ChooseFolderOnDesktop in the FolderChooser interface as one static object.
 */
#include "platform/folder_chooser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string_view>

#include "platform/desktop_launch_posix.h"
#include "platform/folder_chooser_portal.h"
#include "platform/program_lookup.h"
#include "platform/sandbox.h"

namespace platform {
namespace fs = std::filesystem;

std::optional<fs::path> AcceptChosenFolder(std::string_view text) {
  // One line: a final newline is the chooser's, any other line break or control byte is not
  // part of a folder we install into.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // E.g. "/opt/app\n" passes this check, while "opt/app" and "\n" do not.
  if (text.empty() || text.size() > 4096 || text.front() != '/') return std::nullopt;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  // lexically_normal folds "." and ".." without touching the disk, e.g. /opt/./a/../b/ becomes
  // /opt/b/, and the trailing slash is dropped afterwards, leaving /opt/b; the root "/" keeps its
  // slash.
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
  // O_NOFOLLOW refuses a link at the answer's name, and O_NONBLOCK keeps a FIFO from blocking the
  // open. Once opened, the file counts as present and is unlinked before its checks, so even a
  // refused answer is used up.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  *present = true;
  ::unlink(file.c_str());
  struct stat st {};
  std::string text;
  // Only a regular file owned by this effective user or by root, at most 64 KiB, is read; any
  // other file gives nullopt, which the caller takes as no folder.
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

// zenity as the desktop user. `shown` is false when it is not installed or could not show
// its window.
std::optional<fs::path> ChooseWithZenity(const FolderChooserRequest& request, bool* shown, std::string* why) {
  *shown = false;
  auto zenity = FindProgram("zenity");
  if (!zenity) {
    *why = "zenity is not installed";
    return std::nullopt;
  }
  std::vector<std::string> args{"--file-selection", "--directory", "--modal"};
  if (!request.title.empty()) args.push_back("--title=" + request.title);
  // Appending an empty component ends the path with a slash, e.g. /home/u gives
  // --filename=/home/u/.
  if (!request.start_folder.empty()) args.push_back("--filename=" + (request.start_folder / "").string());
  if (request.parent_x11_window) args.push_back("--attach=" + std::to_string(request.parent_x11_window));
  internal::DesktopRun run = internal::RunForDesktopUser(*zenity, args, kPersonTimeout, /*with_errors=*/false);
  if (run.error != 0) {
    *why = "zenity did not start: " + std::string(std::strerror(run.error));
    return std::nullopt;
  }
  // 0: chosen; 1: cancelled; 5: zenity's own time-out; 127: not executed; 255 or a signal:
  // it could not reach the display.
  if (run.timed_out || run.exit_code == 0 || run.exit_code == 1 || run.exit_code == 5) *shown = true;
  else *why = "zenity ended with " + std::to_string(run.exit_code);
  // Anything but exit 0 within the time limit gives no folder; shown alone decides whether the
  // caller records zenity as the chooser.
  if (run.timed_out || run.exit_code != 0) return std::nullopt;
  return AcceptChosenFolder(run.output);
}

// Checks only that the desktop user has a session bus; the portal itself is not asked.
bool HasSessionBus() { return internal::DesktopUserBus(nullptr).has_value(); }

class SystemChooser final : public FolderChooser {
 public:
  std::optional<fs::path> Choose(const FolderChooserRequest& request) override {
    return ChooseFolderOnDesktop(request).folder;
  }
};

}  // namespace

FolderChoice ChooseFolderOnDesktop(const FolderChooserRequest& request) {
  FolderChoice choice;
  bool present = false;
  std::optional<std::string> answer = TakeSandboxAnswer(&present);
  // A present answer file ends the search even when its content is refused; empty content fails
  // AcceptChosenFolder and reads as cancelled.
  if (present) {
    choice.chooser = "answer file";
    if (answer) choice.folder = AcceptChosenFolder(*answer);
    return choice;
  }
  internal::PortalAnswer portal = internal::ChooseWithPortalAsDesktopUser(request);
  // A portal that showed its chooser ends the search even after a cancel or time-out, so zenity
  // never opens after it.
  if (portal.answered) {
    choice.chooser = "portal";
    choice.folder = std::move(portal.folder);
    return choice;
  }
  choice.skipped = "portal: " + portal.why;
  bool shown = false;
  std::string why;
  choice.folder = ChooseWithZenity(request, &shown, &why);
  // skipped keeps why the portal was passed over, and also why zenity was when it showed nothing,
  // e.g. "portal: ...; zenity is not installed".
  if (shown) choice.chooser = "zenity";
  else choice.skipped += "; " + why;
  return choice;
}

bool SystemFolderChooserAvailable() {
  const fs::path answer = SandboxFolderChooserAnswerFile();
  struct stat st {};
  // Any entry at the answer's name counts, checked without following a link.
  if (!answer.empty() && ::lstat(answer.c_str(), &st) == 0) return true;
  if (HasSessionBus()) return true;
  return FindProgram("zenity").has_value();
}

FolderChooser& SystemFolderChooser() {
  // A function-local static, built on the first call and kept until the program ends.
  static SystemChooser chooser;
  return chooser;
}

fs::path SandboxFolderChooserAnswerFile() {
  const fs::path root = SandboxRoot();
  // Outside a sandbox the root is empty, so no answer file is named.
  return root.empty() ? fs::path() : root / "folder-chooser-answer";
}

}  // namespace platform
