#include <gtest/gtest.h>

#include <string>

#include "common/scoped_sandbox.h"
#include "platform/firewall.h"
#include "platform/private_dir.h"
#include "platform/resources.h"
#include "platform/sandbox.h"
#include "platform/shell_folders.h"
#include "platform/volumes.h"

namespace {
using testing_support::ScopedSandbox;

TEST(Resources, LinkedFilesAreFoundByTypeAndId) {
  auto bytes = platform::FindResource("TESTDATA", 7);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "resource bytes linked into the test executable\n");
  EXPECT_TRUE(platform::FindResource("TESTDATA", 8).empty());
  EXPECT_TRUE(platform::FindResource("ZIPRES", 102).empty());
}

TEST(ShellFolders, EverythingLivesInsideTheSandbox) {
  ScopedSandbox sb;
  for (auto p : {platform::ProgramFilesDir(), platform::RoamingAppDataDir(), platform::TempDir(), platform::DesktopDir(),
                 platform::StartMenuProgramsDir(), platform::SystemDataDir(), platform::RuntimeDir(true),
                 platform::RuntimeDir(false), platform::HomeDir()}) {
    EXPECT_EQ(p.string().rfind(sb.root().string(), 0), 0u) << p;
  }
  EXPECT_EQ(platform::ProgramFilesDir(), sb.root() / "opt");
  EXPECT_FALSE(platform::SandboxTag().empty());
}

TEST(Volumes, WindowsFormsMapToOnePlaceOnEachVolume) {
  struct Case {
    const char* mount;
    const char* tail;
    const char* expected;
  } cases[] = {
      {"/", "Program Files\\Marovin\\Kelvane", "/opt/Marovin/Kelvane"},
      {"/", "KelvaneData", "/var/opt/KelvaneData"},
      {"/data", "Program Files\\Marovin\\Kelvane", "/data/opt/Marovin/Kelvane"},
      {"/data", "KelvaneData", "/data/KelvaneData"},
  };
  unsetenv("KELVANE_ROOT");
  for (auto& c : cases) EXPECT_EQ(platform::VolumePath(c.mount, c.tail), c.expected) << c.mount << " " << c.tail;
  ScopedSandbox sb;
  EXPECT_EQ(platform::VolumePath("/data", "KelvaneData"), sb.root() / "data/KelvaneData");
  std::vector<platform::VolumeInfo> vols(2);
  vols[0].mount_point = "/";
  vols[1].mount_point = "/data";
  EXPECT_EQ(platform::VolumeOfPath(vols, sb.root() / "data/KelvaneData/x"), "/data");
  EXPECT_EQ(platform::VolumeOfPath(vols, sb.root() / "opt/x"), "/");
}

TEST(Volumes, NativeFileSystemsAndTheRealMachine) {
  EXPECT_TRUE(platform::IsNativeFileSystem("EXT4"));
  EXPECT_TRUE(platform::IsNativeFileSystem("btrfs"));
  EXPECT_FALSE(platform::IsNativeFileSystem("vfat"));
  EXPECT_FALSE(platform::IsNativeFileSystem("ntfs3"));
  // Smoke: the real table reads without failing and names every volume.
  for (auto& v : platform::SystemVolumes().Volumes()) {
    EXPECT_FALSE(v.mount_point.empty());
    EXPECT_FALSE(v.fs_type.empty());
  }
}

TEST(Firewall, RulesAreAddedUpdatedAndRemoved) {
  ScopedSandbox sb;
  platform::FirewallRule r{"Kelvane Installer", "/a/KelvaneInstaller.exe", true, "allow", "all"};
  EXPECT_TRUE(platform::firewall::Add(r));
  EXPECT_FALSE(platform::firewall::Add(r));
  r.application_path = "/b/KelvaneInstaller.exe";
  r.enabled = false;
  EXPECT_TRUE(platform::firewall::Update(r));
  auto got = platform::firewall::Find("Kelvane Installer");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->application_path, "/b/KelvaneInstaller.exe");
  EXPECT_FALSE(got->enabled);
  EXPECT_TRUE(platform::firewall::Remove("Kelvane Installer"));
  EXPECT_FALSE(platform::firewall::Find("Kelvane Installer"));
}

TEST(PrivateDir, MadeOwnerOnlyAndLinksOrFilesRefused) {
  namespace fs = std::filesystem;
  ScopedSandbox sb;
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  fs::path made = sb.root() / "data/KelvaneData/db";
  ASSERT_TRUE(platform::EnsurePrivateDir(made).ok);
  EXPECT_EQ(mode(made), fs::perms::owner_all);
  fs::path open_dir = sb.root() / "open";
  fs::create_directories(open_dir);
  fs::permissions(open_dir, fs::perms::all);
  ASSERT_TRUE(platform::EnsurePrivateDir(open_dir).ok);
  EXPECT_EQ(mode(open_dir), fs::perms::owner_all);
  fs::path link = sb.root() / "link";
  fs::create_directory_symlink(made, link);
  EXPECT_FALSE(platform::EnsurePrivateDir(link).ok);
  fs::path file = sb.root() / "file";
  testing_support::WriteFile(file, "x");
  EXPECT_FALSE(platform::EnsurePrivateDir(file).ok);
}

}  // namespace
