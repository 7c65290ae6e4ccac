// Start-up and tear-down of the installer process, in the fixed order every other part
// relies on: log, product locations, run configuration, firewall rule, crash handler,
// single-instance rule. Runs on the UI (main) thread. Failures end as result codes
// (InstallResult); only a thread that cannot be started throws (std::system_error), which
// ends the process.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop_user.h"
#include "platform/named_mutex.h"
#include "installer/engine/install_result.h"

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

// The options that carry the person's display across pkexec, which gives the program an
// environment of its own (it keeps DISPLAY and XAUTHORITY only for an action that allows a
// GUI, and never WAYLAND_DISPLAY).
inline constexpr std::pair<const char*, const char*> kPassedDisplayOptions[] = {
    {"--desktop-display", "DISPLAY"},
    {"--desktop-wayland-display", "WAYLAND_DISPLAY"},
    {"--desktop-xauthority", "XAUTHORITY"},
};
// pkexec's arguments for running this program again: the program itself (not a wrapper),
// the display options, then `args` unchanged.
std::vector<std::string> PkexecArguments(const std::vector<std::string>& args, const ElevationEnvironment& env);
// What the elevated run takes back from those options: an X display name of the usual form,
// a Wayland socket name (made absolute in /run/user/<person>), an absolute XAUTHORITY that
// `persons_file` accepts (a regular file of the person's). Anything else is dropped.
std::vector<std::pair<std::string, std::string>> PassedDisplayVariables(
    const std::vector<std::string>& args, uid_t person,
    const std::function<bool(const std::filesystem::path&)>& persons_file);

// With a display and pkexec: runs this program again through pkexec (PkexecArguments) and
// returns its exit code. Otherwise prints "... run it with sudo." on standard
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
