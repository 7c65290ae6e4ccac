/*
 * Tests that a program run as root on a person's behalf finds and writes that person's own places:
 * home, desktop folder, config, registry hive and data stores. Each test runs in a fresh
 * ScopedSandbox, which moves the home below the sandbox root. The ElevatedForPerson fixture makes
 * one ThrowawayUser per suite and sets the environment as sudo leaves it, so CurrentDesktopUser
 * resolves to that person. Tests then check the resolved paths, file ownership and mode, what
 * happens when a link is planted at any step, and that AsDesktopUser switches identity for the
 * calling thread only.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/scoped_env.h"
#include "common/scoped_sandbox.h"
#include "common/throwaway_user.h"
#include "platform/desktop_entry.h"
#include "platform/desktop_user.h"
#include "platform/registry.h"
#include "platform/sandbox.h"
#include "platform/shell_folders.h"
#include "platform/user_sqlite.h"

namespace {
namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::ScopedSandbox;
using testing_support::ThrowawayUser;
using testing_support::WriteFile;


// Uses lstat, so a link reports its own owner and mode rather than its target's. A failed call is
// recorded as a non-fatal expectation and returns a zeroed stat, which reads as uid 0.
struct stat Lstat(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Every entry below `dir` (links not followed) that does not belong to `uid`.
std::vector<std::string> NotOwnedBy(const fs::path& dir, uid_t uid) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing dir gives an empty list. symlink_status makes a dangling link at dir still count as
  // present, so it is checked too.
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  if (Lstat(dir).st_uid != uid) out.push_back(dir.string());
  // By default the iterator does not descend through directory links, so a link planted in the
  // home is judged by its own owner and its target is never walked. An iteration error ends the
  // walk quietly through ec.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st = Lstat(it->path());
    // The owner is appended so a failure shows who holds the entry, e.g. "…/home/p/.config (uid
    // 0)" when root created it.
    if (st.st_uid != uid) out.push_back(it->path().string() + " (uid " + std::to_string(st.st_uid) + ")");
  }
  return out;
}

// Lists every path below dir, recursively. The link test uses it to prove root's folder stayed
// empty; a dir that can't be opened also gives an empty list.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(it->path().string());
  return out;
}

TEST(DesktopUserPlaces, DesktopFolderComesFromTheUserDirsFile) {
  struct Case {
    const char* what;
    std::optional<std::string> user_dirs;  // nullopt: no file
    const char* desktop;                   // below the home
  };
  const Case cases[] = {
      {"no file", std::nullopt, "Desktop"},
      {"renamed desktop", "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                          "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "Schreibtisch"},
      {"desktop is the home", "XDG_DESKTOP_DIR=\"$HOME/\"\n", ""},
      {"other folders only", "XDG_MUSIC_DIR=\"$HOME/Musik\"\n", "Desktop"},
      {"absolute folder would leave the sandbox", "XDG_DESKTOP_DIR=\"/srv/desk\"\n", "Desktop"},
      {"so would a way up from the home", "XDG_DESKTOP_DIR=\"$HOME/../../etc\"\n", "Desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh sandbox per case, so one case's user-dirs file cannot leak into the next.
    ScopedSandbox sb;
    const platform::DesktopUser user = platform::CurrentDesktopUser();
    // Guards that the home really lies inside the sandbox before anything is written there.
    ASSERT_EQ(user.home, sb.root() / "home" / user.name);
    if (c.user_dirs) WriteFile(user.home / ".config" / "user-dirs.dirs", *c.user_dirs);
    // An empty desktop means the home itself: "$HOME/" gives user.home, and "Schreibtisch" gives
    // home/Schreibtisch. An absolute folder or a way up falls back to home/Desktop.
    EXPECT_EQ(platform::DesktopDir(), *c.desktop ? user.home / c.desktop : user.home);
  }
}

class ElevatedForPerson : public ::testing::Test {
 protected:
  // One person shared by every test of the suite, deleted in TearDownTestSuite.
  static void SetUpTestSuite() { user_ = new ThrowawayUser(); }
  static void TearDownTestSuite() {
    delete user_;
    user_ = nullptr;
  }
  void SetUp() override {
    // Making a person needs root; without it each test skips rather than fails.
    if (!user_->available()) GTEST_SKIP() << "needs root (useradd) to make a person to work for";
    // As sudo leaves it: root's home and data home, the person's ids.
    env_.Set("HOME", "/root");
    env_.Set("XDG_DATA_HOME", "/root/.local/share");
    env_.Set("XDG_CONFIG_HOME", "/root/.config");
    env_.Set("USER", "root");
    // PKEXEC_UID is cleared so that only SUDO_UID and SUDO_GID name the person.
    env_.Set("PKEXEC_UID", std::nullopt);
    env_.Set("SUDO_UID", std::to_string(user_->uid()));
    env_.Set("SUDO_GID", std::to_string(user_->gid()));
  }

  // A sandbox whose folders the person may pass through, as / and /home are on a machine.
  fs::path OpenSandbox(ScopedSandbox& sb) {
    // Sets 0755 on the root so the person, acting with their own rights, can pass through it to
    // their home. Without this, writes made as the person would fail at the first folder.
    fs::permissions(sb.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    return sb.root();
  }

  static ThrowawayUser* user_;
  ScopedEnv env_;
};
ThrowawayUser* ElevatedForPerson::user_ = nullptr;

TEST_F(ElevatedForPerson, PlacesAreThePersonsNotRoots) {
  // Each variable is tried alone: the fixture's sudo values are removed and only the traced one is
  // set. This shows the person is found through either.
  for (const char* variable : {"SUDO_UID", "PKEXEC_UID"}) {
    SCOPED_TRACE(variable);
    ScopedEnv env;
    // With no sandbox, places resolve to the home in the password database, which here is
    // /nonexistent/<name>.
    env.Set("KELVANE_ROOT", std::nullopt);
    env.Set("SUDO_UID", std::nullopt);
    env.Set("SUDO_GID", std::nullopt);
    env.Set(variable, std::to_string(user_->uid()));
    const platform::DesktopUser u = platform::CurrentDesktopUser();
    const fs::path home = "/nonexistent/" + user_->name();  // from the password database
    EXPECT_TRUE(u.acting_for_other);
    EXPECT_EQ(u.uid, user_->uid());
    EXPECT_EQ(u.gid, user_->gid());
    EXPECT_EQ(u.name, user_->name());
    // The person's primary gid must be among the groups taken on.
    EXPECT_NE(std::find(u.groups.begin(), u.groups.end(), user_->gid()), u.groups.end());
    EXPECT_EQ(u.home, home);
    EXPECT_EQ(platform::HomeDir(), home);
    EXPECT_EQ(platform::RoamingAppDataDir(), home / ".local/share");
    EXPECT_EQ(u.ConfigHome(), home / ".config");
    EXPECT_EQ(u.RuntimeDir(), "/run/user/" + std::to_string(user_->uid()));
    EXPECT_EQ(platform::DesktopDir(), home / "Desktop");
    EXPECT_EQ(platform::MimeAppsList(), home / ".config/mimeapps.list");
    EXPECT_EQ(platform::reg::HiveFile(platform::Hive::kCurrentUser), home / ".local/share/kelvane/registry/HKCU.db");
    // The system's applications folder stays the system's in an elevated run.
    EXPECT_EQ(platform::StartMenuProgramsDir(), "/usr/share/applications");
  }
  // Once a sandbox exists, the person's home moves below its root while the name still comes from
  // the person.
  ScopedSandbox sb;
  EXPECT_EQ(platform::HomeDir(), sb.root() / "home" / user_->name());
  EXPECT_EQ(platform::reg::HiveFile(platform::Hive::kCurrentUser),
            sb.root() / "home" / user_->name() / ".local/share/kelvane/registry/HKCU.db");
}

TEST_F(ElevatedForPerson, EverythingWrittenInTheHomeBelongsToThePerson) {
  ScopedSandbox sb;
  // The person must be able to reach the home through the sandbox root, or the writes below it
  // would fail.
  OpenSandbox(sb);
  const fs::path home = platform::HomeDir();

  platform::DesktopEntry entry;
  entry.name = "Kelvane";
  entry.exec = {"/opt/Marovin/Kelvane/Application/KelvaneLauncher.exe", "%u"};
  ASSERT_TRUE(platform::WriteDesktopEntry(platform::DesktopDir() / "Kelvane.desktop", entry));
  ASSERT_TRUE(platform::RegisterSchemeHandler("kelvane", entry));
  ASSERT_TRUE(platform::reg::CreateKey(platform::Hive::kCurrentUser, "SOFTWARE\\Marovin\\Kelvane\\Mark").ok());
  ASSERT_TRUE(platform::reg::SetValue(platform::Hive::kCurrentUser, "SOFTWARE\\Marovin\\Kelvane\\Mark",
                                      "pczeb.sdk.mark", platform::RegValue::Qword(1))
                  .ok());
  const platform::DesktopUser user = platform::CurrentDesktopUser();
  ASSERT_TRUE(platform::MakeUserDirs(user, platform::RoamingAppDataDir() / "Marovin/Kelvane/db").ok());

  EXPECT_EQ(platform::reg::GetValue(platform::Hive::kCurrentUser, "SOFTWARE\\Marovin\\Kelvane\\Mark", "pczeb.sdk.mark")
                ->AsNumber(),
            1u);
  EXPECT_TRUE(fs::is_regular_file(home / "Desktop/Kelvane.desktop"));
  EXPECT_NE(ReadFile(home / ".config/mimeapps.list").find("x-scheme-handler/kelvane=kelvane-url-handler.desktop"),
            std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(home / ".local/share/kelvane/registry/HKCU.db"));
  EXPECT_TRUE(fs::is_directory(home / ".local/share/Marovin/Kelvane/db"));
  // Covers the files and every folder made on the way (e.g. .local and .local/share), none of
  // which may be left to root.
  EXPECT_EQ(NotOwnedBy(home, user_->uid()), std::vector<std::string>{});
  EXPECT_EQ(Lstat(home).st_mode & 07777, 0700u);
  // The handler itself goes to the system's applications folder, as root's.
  EXPECT_EQ(Lstat(platform::SchemeHandlerFile("kelvane")).st_uid, 0u);
}

// A person who owns every folder of their home can swap any of them for a link to a place
// only root may write. Whatever the link, nothing lands there and nothing in the home is left
// belonging to root.
TEST_F(ElevatedForPerson, LinkPlantedAtAnyStepIsFollowedWithThePersonsRightsOnly) {
  // Each writer reports plain success, so a case can check both a refusal and a success that
  // replaced the link.
  const auto write_hkcu = [] {
    return platform::reg::CreateKey(platform::Hive::kCurrentUser, "SOFTWARE\\Marovin\\Kelvane").ok() &&
           platform::reg::SetValue(platform::Hive::kCurrentUser, "SOFTWARE\\Marovin\\Kelvane", "LastLnk",
                                   platform::RegValue::String("x"))
               .ok();
  };
  const auto write_shortcut = [] {
    platform::DesktopEntry e;
    e.name = "Kelvane";
    e.exec = {"/opt/kelvane"};
    return platform::WriteDesktopEntry(platform::DesktopDir() / "Kelvane.desktop", e);
  };
  const auto write_default = [] {
    platform::DesktopEntry e;
    e.name = "Kelvane";
    e.exec = {"/opt/kelvane", "%u"};
    return platform::RegisterSchemeHandler("kelvane", e);
  };
  // A store of the person's data, as the local tables and the analytics queue keep it.
  const auto write_store = [](const char* journal_mode) {
    return [journal_mode] {
      const platform::DesktopUser user = platform::CurrentDesktopUser();
      const fs::path file = platform::RoamingAppDataDir() / "Marovin/Kelvane/db/store.db";
      if (!platform::MakeUserDirs(user, file.parent_path()).ok()) return false;
      sqlite3* db = nullptr;
      // SqliteVfsFor(file) is passed as the VFS name, so SQLite opens the store and its side files
      // through it.
      int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                               platform::SqliteVfsFor(file));
      const std::string sql = std::string("PRAGMA journal_mode=") + journal_mode +
                              ";CREATE TABLE IF NOT EXISTS t(v);INSERT INTO t VALUES(1);";
      if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_exec(db, "INSERT INTO t VALUES(2);", nullptr, nullptr, nullptr);
      // sqlite3_close_v2 with a null handle does nothing, so this is fine when the open failed
      // before setting db.
      sqlite3_close_v2(db);
      return rc == SQLITE_OK;
    };
  };
  struct Case {
    const char* link;  // below the home
    bool to_file;      // the link names root's file, else root's folder
    std::function<bool()> write;
    // Expectations at the loop end: when true, the write must succeed and no link may remain.
    // Otherwise the write must fail. In both cases root's file and folder stay untouched.
    bool replaces_link;  // the write succeeds by putting a file of the person's in its place
                         // (or by removing the link, for a store's passing files)
  };
  const Case cases[] = {
      {".local", false, write_hkcu, false},
      {".local/share", false, write_hkcu, false},
      {".local/share/kelvane", false, write_hkcu, false},
      {".local/share/kelvane/registry", false, write_hkcu, false},
      {".local/share/kelvane/registry/HKCU.db", true, write_hkcu, false},
      {".local/share/kelvane/registry/HKCU.db-wal", true, write_hkcu, true},
      {"Desktop", false, write_shortcut, false},
      {"Desktop/Kelvane.desktop", true, write_shortcut, true},
      {".config", false, write_default, false},
      {".config/mimeapps.list", true, write_default, true},
      {".local/share/Marovin", false, write_store("DELETE"), false},
      {".local/share/Marovin/Kelvane/db/store.db", true, write_store("DELETE"), false},
      {".local/share/Marovin/Kelvane/db/store.db-journal", true, write_store("DELETE"), true},
      {".local/share/Marovin/Kelvane/db/store.db-wal", true, write_store("WAL"), true},
      {".local/share/Marovin/Kelvane/db/store.db-shm", true, write_store("WAL"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    ScopedSandbox sb;
    const fs::path root = OpenSandbox(sb);
    const platform::DesktopUser user = platform::CurrentDesktopUser();
    // The home is made first, owned by the person, as on a real machine.
    ASSERT_TRUE(platform::MakeUserDirs(user, user.home).ok());

    // Root's things, open to read as usual.
    const fs::path victim_dir = root / "etc";
    const fs::path victim_file = root / "etc-passwd";
    fs::create_directory(victim_dir);
    WriteFile(victim_file, "root's file\n");
    fs::permissions(victim_dir, fs::perms(0755));
    fs::permissions(victim_file, fs::perms(0644));

    // The person's folders up to the link, then the link.
    const fs::path link = user.home / c.link;
    // Makes the folders up to the link as the person; for ".local/share/kelvane/registry/HKCU.db"
    // that is everything through registry.
    ASSERT_TRUE(platform::MakeUserDirs(user, link.parent_path()).ok());
    ASSERT_EQ(::symlink((c.to_file ? victim_file : victim_dir).c_str(), link.c_str()), 0);
    // The link itself is given to the person, as if they had planted it, so NotOwnedBy does not
    // count it against the write.
    ASSERT_EQ(::lchown(link.c_str(), user_->uid(), user_->gid()), 0);

    const bool wrote = c.write();
    if (c.replaces_link) {
      EXPECT_TRUE(wrote);
      EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
    } else {
      EXPECT_FALSE(wrote);
    }
    EXPECT_EQ(Entries(victim_dir), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(victim_file), "root's file\n");
    EXPECT_EQ(Lstat(victim_file).st_uid, 0u);
    EXPECT_EQ(NotOwnedBy(user.home, user_->uid()), std::vector<std::string>{});
  }
}

TEST_F(ElevatedForPerson, OnlyTheCallingThreadActsAsThePerson) {
  ScopedSandbox sb;
  const fs::path dir = OpenSandbox(sb) / "shared";
  fs::create_directory(dir);
  // Mode 0777, so root and the person can both create files in the shared folder.
  fs::permissions(dir, fs::perms::all);
  const platform::DesktopUser user = platform::CurrentDesktopUser();

  std::mutex mu;
  std::condition_variable cv;
  int step = 0;
  // The other thread waits for step 1, which the main thread sets only inside the AsDesktopUser
  // scope. It then writes and sets step 2, and the scope is held until then, so its write happens
  // while the switch is in force.
  std::thread other([&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return step == 1; });
    WriteFile(dir / "other-thread", "x");
    step = 2;
    cv.notify_all();
  });
  platform::Status taken;
  {
    platform::AsDesktopUser as(user);
    // The status is kept and asserted only after join. An early return inside the scope would
    // leave the other thread waiting forever and destroy a joinable thread.
    taken = as.status();
    WriteFile(dir / "as-person", "x");
    std::unique_lock lk(mu);
    step = 1;
    cv.notify_all();
    cv.wait(lk, [&] { return step == 2; });
  }
  other.join();
  ASSERT_TRUE(taken.ok()) << taken.message;
  // Written after the scope ends, to show the thread is back to root for both uid and gid.
  WriteFile(dir / "after", "x");
  EXPECT_EQ(Lstat(dir / "as-person").st_uid, user_->uid());
  EXPECT_EQ(Lstat(dir / "as-person").st_gid, user_->gid());
  // Written during the switch but from another thread, so it must still be root's.
  EXPECT_EQ(Lstat(dir / "other-thread").st_uid, 0u);
  EXPECT_EQ(Lstat(dir / "after").st_uid, 0u);
  EXPECT_EQ(Lstat(dir / "after").st_gid, 0u);
}

}  // namespace
