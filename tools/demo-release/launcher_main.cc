// KelvaneLauncher.exe of the demo store: starts the store (KelvaneStore.exe of the installed
// version) with the arguments it was given — a pseudo-protocol URL from the desktop's URL
// handler, or the shortcut's --from/--launch-proc-name.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "installer/engine/product_locations.h"

int main(int argc, char** argv) {
  installer::ProductLocations loc;  // this program's own
  loc.SetProductName("Kelvane");
  std::filesystem::path store = loc.KindVersionDir(installer::kComponentStore) / "KelvaneStore.exe";
  std::vector<char*> args;
  std::string program = store.string();
  args.push_back(program.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(program.c_str(), args.data());
  std::cerr << "KelvaneLauncher.exe: cannot start " << program << "\n";
  return 1;
}
