// kelvane-polkit-action INSTALLER [--print]
// Writes the polkit action that lets pkexec name and describe the installer at INSTALLER
// (an absolute path) into /usr/share/polkit-1/actions, or under KELVANE_ROOT when that is
// set; with --print, prints it instead. Exit code 0 when written or printed, 1 when the
// installer is not under root's sole control or the file cannot be written, 2 on bad usage.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "installer/engine/polkit_action.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--print") != 0)) {
    std::fprintf(stderr, "usage: kelvane-polkit-action INSTALLER [--print]\n");
    return 2;
  }
  const std::filesystem::path installer = std::filesystem::absolute(argv[1]).lexically_normal();
  if (argc == 3) {
    std::fputs(installer::PolkitActionXml(installer).c_str(), stdout);
    return 0;
  }
  std::string why;
  if (!installer::InstallPolkitAction(installer, &why)) {
    std::fprintf(stderr, "kelvane-polkit-action: %s\n", why.c_str());
    return 1;
  }
  std::printf("%s\n", installer::PolkitActionFile().c_str());
  return 0;
}
