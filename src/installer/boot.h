// Start-up and tear-down of the installer process, in the fixed order every other part
// relies on: log, product locations, run configuration, firewall rule, crash handler,
// single-instance rule. Runs on the UI (main) thread. Failures end as result codes
// (InstallResult); only a thread that cannot be started throws (std::system_error), which
// ends the process.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/named_mutex.h"
#include "installer/install_result.h"

namespace installer {

// Initialize, Shutdown and the process entry itself (RunInstaller) are the process
// object's (installer/process.h); their results are InstallResult values.

// What a run without rights can use to get them.
struct ElevationEnvironment {
  std::string display;                                           // empty: no graphical session
  std::vector<std::pair<std::string, std::string>> display_variables;  // DISPLAY, WAYLAND_DISPLAY, XAUTHORITY
  std::filesystem::path pkexec;                                  // empty: not installed
  std::filesystem::path executable;                              // this program
};
ElevationEnvironment CurrentElevationEnvironment();
// With a display and pkexec: runs this program again through pkexec with the same
// arguments and returns its exit code. Otherwise prints "... run it with sudo." on standard
// error and returns InstallResult::kNeedsRights (exit codes are 8 bits here, so not the
// Windows 740). Never touches the machine otherwise.
int RunWithoutRights(const std::vector<std::string>& args, const ElevationEnvironment& env);

// The firewall rule of the installer ("Kelvane Installer" → this executable): ensured at
// start, removed at shutdown. Failures are ignored.
inline constexpr const char* kFirewallRuleName = "Kelvane Installer";
void EnsureFirewallRule(const std::string& name, const std::string& application_path);
void RemoveFirewallRule(const std::string& name);

// The single-instance mutex name for this run ("Global\KelvaneInstaller.exe", or
// "KelvaneInstaller.exe-<channel>" with the global prefix only when elevated for the
// installer downloader).
std::string SingleInstanceMutexName(int install_action, uint64_t channel_id, bool elevated);
// Where that mutex lives: a "Global\" name is one for the whole machine (root's, whoever the
// desktop user is, since every such run installs into the same folders and keys); any other
// name is the desktop user's.
platform::NamedMutex::Scope SingleInstanceScope(const std::string& name);

// Removes the "install-resources" folder of the product's temporary folder, retrying a few
// times while removal fails.
void RemoveInstallResources();

}  // namespace installer
