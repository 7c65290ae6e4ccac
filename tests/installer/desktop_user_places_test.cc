// An elevated run started by a person (sudo): the store shortcut, the marks and the store's
// per-user folders and databases go to that person's home and belong to them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/current.h"
#include "base/reg_helpers.h"
#include "common/scoped_sandbox.h"
#include "common/throwaway_user.h"
#include "installer/engine/install_wrapper.h"
#include "installer/services/local_stores.h"
#include "installer/engine/product_locations.h"
#include "platform/shell_folders.h"

namespace {
namespace fs = std::filesystem;

// Makes the process look like a sudo run by the given user. SUDO_UID and SUDO_GID name that user,
// PKEXEC_UID is removed, and HOME and USER point at root. Each variable's earlier value is saved
// so the destructor can put it back.
class SudoEnv {
 public:
  explicit SudoEnv(const testing_support::ThrowawayUser& user) {
    Set("SUDO_UID", std::to_string(user.uid()));
    Set("SUDO_GID", std::to_string(user.gid()));
    Set("PKEXEC_UID", std::nullopt);
    Set("HOME", "/root");
    Set("USER", "root");
  }
  ~SudoEnv() {
    // Restoring in reverse order means a variable set twice ends with its first saved value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  void Set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // A variable that was unset is saved as nullopt, so it is unset again rather than set to
    // empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ElevatedRunForPerson, StoreShortcutMarksAndFoldersAreThePersons) {
  testing_support::ThrowawayUser user;
  if (!user.available()) GTEST_SKIP() << "needs root (useradd) to make a person to work for";
  testing_support::ScopedSandbox sb;
  // Opening the sandbox root to 0755 lets the user, and not only root, reach the paths under it.
  fs::permissions(sb.root(), fs::perms(0755));
  SudoEnv env(user);
  installer::ProductLocations loc;
  base::Current<installer::ProductLocations>::Scope current(loc);
  loc.SetProductName("Kelvane");

  ASSERT_TRUE(installer::CreateStoreShortcut(2));
  const fs::path db = loc.RoamingDir(4);
  ASSERT_TRUE(installer::RecordInstallState("com.example.game", "{\"state\":1}"));

  // The expected home is the user's, under the sandbox root, even though HOME says /root.
  const fs::path home = sb.root() / "home" / user.name();
  EXPECT_EQ(platform::DesktopDir(), home / "Desktop");
  EXPECT_TRUE(fs::is_regular_file(home / "Desktop/MarovinZebmart-畅玩手机软件游戏.desktop"));
  EXPECT_EQ(base::reg::ReadString(base::reg::kHKCU, loc.EnvKeyPath() + "\\Values", "LastLnk", ""),
            "MarovinZebmart-畅玩手机软件游戏");
  EXPECT_EQ(db, home / ".local/share/Marovin/Kelvane/db");
  EXPECT_TRUE(fs::is_regular_file(db / "install_states.db"));
  // No home/root appears, so nothing was written for root despite HOME and USER.
  EXPECT_FALSE(fs::exists(sb.root() / "home/root"));
  std::vector<std::string> not_theirs;
  // Walks everything under the user's home, using lstat so links are judged themselves, and
  // collects every path not owned by the user's uid.
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    if (st.st_uid != user.uid()) not_theirs.push_back(it->path().string());
  }
  EXPECT_EQ(not_theirs, std::vector<std::string>{});
}

}  // namespace
