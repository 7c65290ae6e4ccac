#include "platform/shell_folders.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/desktop_user.h"
#include "platform/sandbox.h"

namespace platform {
namespace fs = std::filesystem;

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Reads XDG_DESKTOP_DIR from ~/.config/user-dirs.dirs ("$HOME/Desktop" form).
fs::path XdgDesktopFromUserDirs(const fs::path& home) {
  std::ifstream in(home / ".config" / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DESKTOP_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) return home / fs::path(v.substr(5)).relative_path();
    if (!v.empty() && v[0] == '/') return v;
  }
  return {};
}
}  // namespace

fs::path ProgramFilesDir() { return MapSystemPath("/opt"); }

fs::path SystemDataDir() { return MapSystemPath("/var/lib"); }

fs::path RoamingAppDataDir() {
  if (SandboxRoot().empty()) {
    std::string x = Env("XDG_DATA_HOME");
    if (!x.empty() && x[0] == '/') return x;
  }
  return HomeDir() / ".local" / "share";
}

fs::path TempDir() {
  if (!SandboxRoot().empty()) return MapSystemPath("/tmp");
  // Root never shares /tmp with the users it runs beside, whatever TMPDIR says.
  if (IsElevated()) return "/var/tmp";
  std::string t = Env("TMPDIR");
  if (!t.empty()) return t;
  return "/tmp";
}

fs::path DesktopDir() {
  fs::path home = HomeDir();
  if (SandboxRoot().empty()) {
    fs::path d = XdgDesktopFromUserDirs(home);
    if (!d.empty()) return d;
  }
  return home / "Desktop";
}

fs::path StartMenuProgramsDir() {
  if (IsElevated()) return MapSystemPath("/usr/share/applications");
  return HomeDir() / ".local" / "share" / "applications";
}

fs::path MachineRuntimeDir() { return MapSystemPath("/run/kelvane-machine"); }

fs::path RuntimeDir(bool global) {
  if (global) return MapSystemPath("/run/kelvane");
  // The local namespace is the desktop user's, also for a process elevated through sudo.
  const std::string uid = std::to_string(DesktopUserId());
  if (!SandboxRoot().empty()) return MapSystemPath("/run/user/" + uid + "/kelvane");
  std::string x = Env("XDG_RUNTIME_DIR");
  if (!x.empty() && !IsElevated()) return fs::path(x) / "kelvane";
  std::error_code ec;
  if (fs::is_directory("/run/user/" + uid, ec)) return fs::path("/run/user/" + uid) / "kelvane";
  return fs::path("/tmp") / ("kelvane-" + uid);
}

}  // namespace platform
