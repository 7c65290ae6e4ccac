// Inside the platform layer only: the desktop portal's folder chooser. ChooseWithPortal asks
// it in this process over a connection of its own to the bus named, and blocks the calling
// thread until the person answers (a private main context runs meanwhile). The program only
// calls it in the desktop helper (desktop_helper.h), a process started as the desktop user:
// ChooseWithPortalAsDesktopUser starts that helper and reads its answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/folder_chooser.h"

namespace platform::internal {

struct PortalAnswer {
  bool answered = false;                       // the portal showed its chooser; false: no portal on the bus
  std::optional<std::filesystem::path> folder;  // nullopt: cancelled
  std::string why;                             // when not answered: what stopped it, for the log
};

PortalAnswer ChooseWithPortal(const std::string& bus_address, const FolderChooserRequest& request);

// The portal asked by the desktop helper, a copy of this program started as the desktop
// user on their session bus (for an elevated run: the person, never root). Not answered
// when they have no session bus, the helper could not start, or no portal is on the bus.
PortalAnswer ChooseWithPortalAsDesktopUser(const FolderChooserRequest& request);

// The helper's side: asks the portal on the session bus of its environment and writes the
// chosen folder, one line, to standard output. Exit codes below.
inline constexpr int kPortalHelperChosen = 0;
inline constexpr int kPortalHelperNoFolder = 1;   // cancelled, or ended another way
inline constexpr int kPortalHelperUsage = 2;
inline constexpr int kPortalHelperNoPortal = 3;   // no bus, or nobody answered on it
int RunPortalHelper(const std::vector<std::string>& args);

}  // namespace platform::internal
