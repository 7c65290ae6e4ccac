/*
 * Checks at startup whether the command line asks for a helper, and runs the folder chooser helper
 * when it does. Every call, matching or not, sets the flag that ProgramHostsDesktopHelpers reads.
 */
#include "platform/desktop_helper.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder_chooser_portal.h"

namespace platform {

namespace {
std::atomic<bool> g_hosts_helpers{false};
}  // namespace

bool ProgramHostsDesktopHelpers() { return g_hosts_helpers.load(); }

std::optional<int> RunDesktopHelperIfAsked(int argc, const char* const* argv) {
  g_hosts_helpers = true;
  if (argc < 2 || std::string_view(argv[1]) != kDesktopHelperArgument) return std::nullopt;
  const std::string_view helper = argc > 2 ? argv[2] : "";
  // The arguments start at index 3; the min keeps the start within argc, so argc 2 gives an empty
  // list.
  const std::vector<std::string> args(argv + std::min(argc, 3), argv + argc);
  if (helper == "portal-folder-chooser") return internal::RunPortalHelper(args);
  return internal::kPortalHelperUsage;
}

}  // namespace platform
