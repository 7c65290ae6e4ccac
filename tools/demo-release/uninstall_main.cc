// Uninstall.exe of the demo product: removes what the installer and the setups wrote — the
// product's folders, registry keys, uninstall entry, URL scheme and store shortcuts.
#include <filesystem>
#include <iostream>

#include "base/reg_helpers.h"
#include "installer/engine/product_locations.h"
#include "platform/desktop_entry.h"
#include "platform/desktop_user.h"
#include "platform/shell_folders.h"

namespace fs = std::filesystem;

int main() {
  installer::ProductLocations loc;  // this program's own
  loc.SetProductName("Kelvane");
  std::error_code ec;
  fs::path install = loc.InstallPath();
  fs::remove_all(install, ec);
  fs::remove_all(loc.KindInstallDir(installer::kComponentBox), ec);
  // The desktop user's shortcuts are removed as that user: their folders may be links.
  const platform::DesktopUser user = platform::CurrentDesktopUser();
  for (const char* name : {"MarovinZebmart-畅玩手机软件游戏.desktop", "Zebmart：小游戏盒子.desktop"}) {
    platform::RemoveUserFile(user, platform::DesktopDir() / name);
    if (user.acting_for_other && user.Holds(platform::StartMenuProgramsDir())) {
      platform::RemoveUserFile(user, platform::StartMenuProgramsDir() / name);
    } else {
      fs::remove(platform::StartMenuProgramsDir() / name, ec);
    }
  }
  fs::remove(platform::SchemeHandlerFile("kelvane"), ec);
  base::reg::DeleteTree(base::reg::kHKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kelvane");
  base::reg::DeleteTree(base::reg::kHKCR, "Kelvane");
  base::reg::DeleteTree(base::reg::kHKLM, loc.BoxKey());
  base::reg::DeleteTree(base::reg::kHKLM, loc.ProductKey());
  base::reg::DeleteTree(base::reg::kHKCU, loc.ProductKey());
  std::cout << "Kelvane removed from " << install.string() << "\n";
  return 0;
}
