#include "platform/shell_folders.h"

#include <unistd.h>

#include <cstdlib>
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

}  // namespace

fs::path ProgramFilesDir() { return MapSystemPath("/opt"); }

fs::path SystemDataDir() { return MapSystemPath("/var/lib"); }

fs::path RoamingAppDataDir() { return CurrentDesktopUser().DataHome(); }

fs::path TempDir() {
  if (!SandboxRoot().empty()) return MapSystemPath("/tmp");
  // Root never shares /tmp with the users it runs beside, whatever TMPDIR says.
  if (IsElevated()) return "/var/tmp";
  std::string t = Env("TMPDIR");
  if (!t.empty()) return t;
  return "/tmp";
}

fs::path DesktopDir() { return CurrentDesktopUser().DesktopDir(); }

fs::path StartMenuProgramsDir() {
  if (IsElevated()) return MapSystemPath("/usr/share/applications");
  return CurrentDesktopUser().ApplicationsDir();
}

fs::path RuntimeDir(bool global) {
  if (global) return MapSystemPath("/run/kelvane");
  // The local namespace is the desktop user's, also for a process elevated through sudo.
  const DesktopUser user = CurrentDesktopUser();
  const fs::path run = user.RuntimeDir();
  if (!SandboxRoot().empty()) return run / "kelvane";
  std::string x = Env("XDG_RUNTIME_DIR");
  if (!x.empty() && !IsElevated()) return fs::path(x) / "kelvane";
  std::error_code ec;
  if (fs::is_directory(run, ec)) return run / "kelvane";
  return fs::path("/tmp") / ("kelvane-" + std::to_string(user.uid));
}

}  // namespace platform
