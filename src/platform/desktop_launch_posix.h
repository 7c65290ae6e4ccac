// Inside the platform layer only: starting a desktop program (xdg-open, zenity) for the
// person at the screen. An elevated process starts it as the desktop user (desktop_user.h),
// with that user's groups and session environment (home, runtime folder, session bus,
// display), never as root; otherwise the program gets this process's own environment.
// Safe from any thread: the child does only async-signal-safe work between fork and exec.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace platform::internal {

struct DesktopLaunch {
  // Standard output of the program; -1 for /dev/null. Input and error are /dev/null.
  int out_fd = -1;
  // Start and forget: the program is left to init (double fork) in a session of its own and
  // the call returns once it is started; `pid` is then not set.
  bool detach = false;
};

// Starts `program` (an absolute path found with FindProgram) with `args`. Returns 0 and the
// pid (unless detached), or an errno: that of the failed start, EPERM when the desktop user's
// identity could not be taken.
int StartForDesktopUser(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const DesktopLaunch& launch, pid_t* pid);

// The environment the program gets, as NAME=value lines (exposed for tests).
std::vector<std::string> DesktopUserEnvironment();

}  // namespace platform::internal
