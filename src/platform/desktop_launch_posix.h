// Inside the platform layer only: starting a desktop program (xdg-open, zenity) for the
// person at the screen. An elevated process starts it as the desktop user (desktop_user.h),
// with that user's groups and session environment (home, runtime folder, session bus,
// display), never as root; otherwise the program gets this process's own environment.
// Safe from any thread: the child does only async-signal-safe work between fork and exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::internal {

struct DesktopLaunch {
  // Standard input, output and error of the program; -1 for /dev/null.
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  // Start and forget: the program is left to init (double fork) in a session of its own and
  // the call returns once it is started; `pid` is then not set. Otherwise the program leads
  // a session of its own too, so that WaitChild's kill reaches what it started.
  bool detach = false;
};

// Starts `program` (an absolute path found with FindProgram) with `args`. Returns 0 and the
// pid (unless detached), or an errno: that of the failed start, EPERM when the desktop user's
// identity could not be taken.
int StartForDesktopUser(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const DesktopLaunch& launch, pid_t* pid);

// The environment the program gets, as NAME=value lines (exposed for tests).
std::vector<std::string> DesktopUserEnvironment();

// The desktop user's session bus. For an elevated run: their /run/user/<uid>/bus, else a
// DBUS_SESSION_BUS_ADDRESS of the form unix:path= naming a socket they own; a bus of root's
// never counts. For the user's own run: DBUS_SESSION_BUS_ADDRESS, else the bus in their
// runtime folder ("disabled:" names none). nullopt, with the reason in `why`, when there is
// none; no bus is started.
struct SessionBus {
  std::string address;
  std::string source;  // where it was found, for the log
};
std::optional<SessionBus> DesktopUserBus(std::string* why);

// Runs `program` as the desktop user, collecting its standard output and error (at most
// 64 KiB; the output alone when `with_errors` is false, its errors then go nowhere), until it
// ends or `timeout` passes (it is then killed).
struct DesktopRun {
  int error = 0;  // errno of a failed start; 0 when it ran
  int exit_code = -1;
  bool timed_out = false;
  std::string output;
};
DesktopRun RunForDesktopUser(const std::filesystem::path& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout, bool with_errors = true);

}  // namespace platform::internal
