#include "installer/run/process.h"
#include "platform/desktop_helper.h"

int main(int argc, char** argv) {
  // A copy of this program started as the desktop user to do one thing in their session.
  if (auto helper = platform::RunDesktopHelperIfAsked(argc, argv)) return *helper;
  installer::Process process;
  return process.RunInstaller(argc, argv);
}
