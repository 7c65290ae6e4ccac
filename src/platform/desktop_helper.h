// Work this program does in a process of its own started as the desktop user, where an
// elevated run must reach the person's session in-process (the portal's folder chooser on
// their session bus). The program starts its own executable again as that user with
// kDesktopHelperArgument and the helper's name first; main() hands such a command line to
// RunDesktopHelperIfAsked before anything else of the program starts.
#pragma once

#include <optional>

namespace platform {

inline constexpr char kDesktopHelperArgument[] = "--kelvane-desktop-helper";

// When argv[1] is kDesktopHelperArgument: runs the helper argv[2] names with the arguments
// after it and returns its exit code (2 for an unknown helper). nullopt for any other
// command line, which the program then runs as usual. Calling it marks the program as one
// that hosts the helpers.
std::optional<int> RunDesktopHelperIfAsked(int argc, const char* const* argv);

// True once RunDesktopHelperIfAsked was called: only then is it safe to start this program's
// executable as a helper (any other program would run as itself).
bool ProgramHostsDesktopHelpers();

}  // namespace platform
