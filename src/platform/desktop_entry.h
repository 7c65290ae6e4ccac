// freedesktop desktop entries: the Linux form of shell links and of URL scheme handlers.
// Files are written atomically; a file in the desktop user's home is written as that user
// (desktop_user.h), also by an elevated process. The functions are safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

struct DesktopEntry {
  std::string name;
  std::vector<std::string> exec;   // program and arguments; quoted as the format requires
  std::string icon;
  std::string comment;
  std::vector<std::string> mime_types;
  bool no_display = false;
};

// The text of a .desktop file for `entry`.
std::string FormatDesktopEntry(const DesktopEntry& entry);
// Writes (replacing) the file; marks it executable as desktops require for launchers.
bool WriteDesktopEntry(const std::filesystem::path& file, const DesktopEntry& entry);

// Installs "<scheme>-url-handler.desktop" in the user's (or, elevated, the system's)
// applications folder and makes it the default for x-scheme-handler/<scheme> in the desktop
// user's mimeapps.list. All inside the sandbox when there is one.
bool RegisterSchemeHandler(const std::string& scheme, const DesktopEntry& entry);
// The handler's desktop file and the mimeapps.list used (for tools and tests).
std::filesystem::path SchemeHandlerFile(const std::string& scheme);
std::filesystem::path MimeAppsList();

}  // namespace platform
