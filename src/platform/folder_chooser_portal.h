// Inside the platform layer only: the desktop portal's folder chooser, asked in-process over
// the session bus, and the check every chooser's answer goes through. Blocks the calling
// thread until the person answers (a private main context runs meanwhile).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/folder_chooser.h"

namespace platform::internal {

struct PortalAnswer {
  bool answered = false;                       // the portal showed its chooser; false: no portal on the bus
  std::optional<std::filesystem::path> folder;  // nullopt: cancelled
};

PortalAnswer ChooseWithPortal(const FolderChooserRequest& request);

}  // namespace platform::internal
