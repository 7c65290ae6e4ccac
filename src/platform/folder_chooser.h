// Asking the person at the screen for a folder. The system chooser tries the desktop portal's
// file chooser (org.freedesktop.portal.FileChooser on the desktop user's session bus), then
// `zenity --file-selection --directory`. An elevated process never asks as root: both run as
// the desktop user in that user's session (the portal from a copy of this program started as
// them, see desktop_helper.h). Choose blocks until the person answers, which may take minutes: call it on a
// thread of its own, never the UI thread, unless RunsOnUiThread says the chooser is a window
// of this program. A folder that is not an absolute path of one line is refused (nullopt), as
// is anything when no chooser is available.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct FolderChooserRequest {
  std::string title;                 // UTF-8; empty: the chooser's own title
  unsigned long parent_x11_window = 0;  // the owner's X11 window id; 0 when there is none
  std::filesystem::path start_folder;   // where the chooser opens; empty: its default
};

class FolderChooser {
 public:
  virtual ~FolderChooser() = default;
  // The chosen folder, or nullopt when the person cancelled, the answer was refused or no
  // chooser could be shown.
  virtual std::optional<std::filesystem::path> Choose(const FolderChooserRequest& request) = 0;
  // True when Choose shows a window of this program and so must run on its UI thread (where
  // it runs a modal loop of its own); false when it only waits for another program.
  virtual bool RunsOnUiThread() const { return false; }
};

// What the system choosers answered, and which of them did.
struct FolderChoice {
  std::optional<std::filesystem::path> folder;  // nullopt: cancelled, refused, or no chooser shown
  // The chooser that answered: "answer file" (a test's, in a sandbox), "portal", "zenity";
  // empty when none could be shown.
  std::string chooser;
  // Why the choosers before it (or all of them) did not answer, for the log.
  std::string skipped;
};

// Asks the system choosers in turn: a test's answer file, the portal, zenity. Blocks like
// FolderChooser::Choose; safe from any thread.
FolderChoice ChooseFolderOnDesktop(const FolderChooserRequest& request);

// A chooser's answer as a folder to install into: one absolute path on one line (a final
// newline is allowed), no control bytes, at most 4096 bytes; "." and ".." resolved and a
// trailing slash dropped. nullopt for anything else.
std::optional<std::filesystem::path> AcceptChosenFolder(std::string_view text);

// Whether the system chooser can ask at all: a test's answer file waits (in a sandbox), the
// portal may be asked (the desktop user has a session bus) or zenity is installed. When it
// is false, Choose answers nullopt without asking anyone.
bool SystemFolderChooserAvailable();

// The chooser of this machine; lives as long as the program. Inside a sandbox
// (KELVANE_ROOT) an answer file written by a test takes the place of the person, see below.
FolderChooser& SystemFolderChooser();

// Inside a sandbox only: the file whose content answers the next Choose of the system chooser
// (the folder's path, an optional final newline; empty content means "cancelled"). The file is
// removed when read, so each answer is used once; with no file the real choosers are tried.
// Empty outside a sandbox, where no such file is ever read.
std::filesystem::path SandboxFolderChooserAnswerFile();

}  // namespace platform
