// Asking the person at the screen for a folder. The system chooser tries the desktop portal's
// file chooser (org.freedesktop.portal.FileChooser over the session D-Bus), then
// `zenity --file-selection --directory`; an elevated process runs either as the desktop user in
// that user's session, never as root. Choose blocks until the person answers; call it from the
// UI thread of the window that owns the request. A folder that is not an absolute path of one
// line is refused (nullopt), as is anything when no chooser is available.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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
};

// The chooser of this machine; lives as long as the program. Inside a sandbox
// (KELVANE_ROOT) an answer file written by a test takes the place of the person, see below.
FolderChooser& SystemFolderChooser();

// Inside a sandbox only: the file whose content answers the next Choose of the system chooser
// (the folder's path, an optional final newline; empty content means "cancelled"). The file is
// removed when read, so each answer is used once; with no file the real choosers are tried.
// Empty outside a sandbox, where no such file is ever read.
std::filesystem::path SandboxFolderChooserAnswerFile();

}  // namespace platform
