/*
 * Tests of the platform helpers: linked resources, shell folders, the name hash, volume paths and
 * write probes, firewall rules and owner-only folders. Most tests create a ScopedSandbox first.
 * While it lives, the folders these helpers return lie under its root, and each test's files and
 * records stay there. Tests that need the behaviour outside a sandbox unset the root environment
 * variable. The ElevatedRun test saves and restores each variable it changes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "common/scoped_sandbox.h"
#include "platform/firewall.h"
#include "platform/name_hash.h"
#include "platform/owned_files.h"
#include "platform/resources.h"
#include "platform/sandbox.h"
#include "platform/shell_folders.h"
#include "platform/volumes.h"

namespace {
using testing_support::ScopedSandbox;
namespace fs = std::filesystem;

// A lookup needs both the type and the numeric id to match, so id 8 of the same type and an
// unknown type both give an empty result.
TEST(Resources, LinkedFilesAreFoundByTypeAndId) {
  auto bytes = platform::FindResource("TESTDATA", 7);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "resource bytes linked into the test executable\n");
  EXPECT_TRUE(platform::FindResource("TESTDATA", 8).empty());
  EXPECT_TRUE(platform::FindResource("ZIPRES", 102).empty());
}

// Every folder is checked with rfind(prefix, 0), which is 0 only when the path string starts with
// the sandbox root. RuntimeDir is checked for both of its argument values.
TEST(ShellFolders, EverythingLivesInsideTheSandbox) {
  ScopedSandbox sb;
  for (auto p : {platform::ProgramFilesDir(), platform::RoamingAppDataDir(), platform::TempDir(), platform::DesktopDir(),
                 platform::StartMenuProgramsDir(), platform::SystemDataDir(), platform::RuntimeDir(true),
                 platform::RuntimeDir(false), platform::HomeDir()}) {
    EXPECT_EQ(p.string().rfind(sb.root().string(), 0), 0u) << p;
  }
  // The program folder maps to opt directly under the root.
  EXPECT_EQ(platform::ProgramFilesDir(), sb.root() / "opt");
  EXPECT_FALSE(platform::SandboxTag().empty());
}

// Object and sandbox names carry this hash, so every process must compute the same one, as
// earlier releases did: FNV-1a over 64 bits, from a start value that is not FNV's published
// offset basis (14695981039346656037) but has one digit fewer. Pinned so that the names stay.
TEST(NameHash, IsFnv1aFromTheNamesStartValue) {
  // With no input bytes, FNV-1a returns its start value unchanged, so the empty case pins that
  // start value itself.
  struct Case {
    const char* in;
    uint64_t hash;
  } cases[] = {{"", 0x14650fb0739d0383ull}, {"a", 0x44bd8ad473cd9906ull}, {"foobar", 0x88fad7c0a8ff07f2ull}};
  for (const auto& c : cases) EXPECT_EQ(platform::NameHash(c.in), c.hash) << c.in;
  // The hex form is the same value in lowercase hexadecimal digits.
  EXPECT_EQ(platform::NameHashHex("a"), "44bd8ad473cd9906");
  EXPECT_EQ(platform::NameHashHex(""), "14650fb0739d0383");
  // The sandbox tag is the first twelve digits of the root's hash.
  ScopedSandbox sb;
  // Twelve hex digits keep 48 of the hash's 64 bits.
  EXPECT_EQ(platform::SandboxTag(), platform::NameHashHex(platform::SandboxRoot().string()).substr(0, 12));
}

// Elevated (as the tests usually are) and outside a sandbox, the temporary folder is not the
// shared /tmp.
TEST(ElevatedRun, TemporaryFolderIsNotTheSharedOne) {
  // The test needs an effective uid of 0 and is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The root variable is removed so that TempDir answers as it does outside a sandbox. TMPDIR is
  // forced to /tmp so the test sees the shared folder being replaced.
  const char* root = std::getenv("KELVANE_ROOT");
  std::string saved = root ? root : "";
  unsetenv("KELVANE_ROOT");
  const char* tmpdir = std::getenv("TMPDIR");
  std::string saved_tmpdir = tmpdir ? tmpdir : "";
  setenv("TMPDIR", "/tmp", 1);
  fs::path temp = platform::TempDir();
  // Both variables are restored before the check, so later tests see the environment as it was.
  if (root) setenv("KELVANE_ROOT", saved.c_str(), 1);
  if (tmpdir) setenv("TMPDIR", saved_tmpdir.c_str(), 1); else unsetenv("TMPDIR");
  EXPECT_EQ(temp, "/var/tmp");
}

// Backslash-separated tails become slash paths. On / the program tail goes under /opt and the data
// tail under /var/opt. On another volume the data tail sits directly below the mount point, while
// the program tail still goes under its opt folder.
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
  // Inside a sandbox the volume's mount point is itself placed under the sandbox root.
  ScopedSandbox sb;
  EXPECT_EQ(platform::VolumePath("/data", "KelvaneData"), sb.root() / "data/KelvaneData");
  // Only mount_point is filled in. A path under <root>/data resolves to /data, and one under
  // <root>/opt falls back to /.
  std::vector<platform::VolumeInfo> vols(2);
  vols[0].mount_point = "/";
  vols[1].mount_point = "/data";
  EXPECT_EQ(platform::VolumeOfPath(vols, sb.root() / "data/KelvaneData/x"), "/data");
  EXPECT_EQ(platform::VolumeOfPath(vols, sb.root() / "opt/x"), "/");
}

// The write test at a volume root must not touch what another user planted there: a link
// named like the probe file, pointing at a file of the victim.
TEST(Volumes, WriteTestLeavesPlantedFilesAndLinksAlone) {
  ScopedSandbox sb;
  const fs::path victim = sb.root() / "victim.conf";
  testing_support::WriteFile(victim, "precious");
  // The link carries the probe file's name, so writing to that name naively would reach the
  // victim.
  fs::create_symlink(victim, sb.root() / "kelvane_temp.txt");
  auto listing = [&] {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(sb.root())) names.insert(e.path().filename().string());
    return names;
  };
  const auto before = listing();

  platform::VolumeInfo root_volume;
  root_volume.mount_point = "/";
  // The listings taken before and after must be equal: the probe leaves no file behind and neither
  // replaces nor follows the planted link.
  EXPECT_TRUE(platform::SystemVolumes().IsWritable(root_volume));

  EXPECT_EQ(testing_support::ReadFile(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(sb.root() / "kelvane_temp.txt"));
  EXPECT_EQ(fs::read_symlink(sb.root() / "kelvane_temp.txt"), victim);
  EXPECT_EQ(listing(), before) << "the probe must leave nothing behind";

  // A volume flagged read-only, or one whose mount point does not exist, is reported as not
  // writable.
  platform::VolumeInfo read_only = root_volume;
  read_only.read_only = true;
  EXPECT_FALSE(platform::SystemVolumes().IsWritable(read_only));
  platform::VolumeInfo missing;
  missing.mount_point = "/no/such/volume";
  EXPECT_FALSE(platform::SystemVolumes().IsWritable(missing));
}

TEST(Volumes, NativeFileSystemsAndTheRealMachine) {
  // The comparison ignores case, so EXT4 counts as native; vfat and ntfs3 do not.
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
  // The rule is keyed by its name: a second Add with the same name fails, while Update replaces
  // the stored path and enabled flag.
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

// Missing levels are created, and an existing world-open folder is tightened to 0700. A symlink to
// a folder and a regular file are both refused.
TEST(OwnerOnlyDir, MadeOwnerOnlyAndLinksOrFilesRefused) {
  namespace fs = std::filesystem;
  ScopedSandbox sb;
  // The mask drops the sticky and set-id bits, leaving only the nine rwx bits to compare.
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  fs::path made = sb.root() / "data/KelvaneData/db";
  ASSERT_TRUE(platform::EnsureOwnerOnlyDir(made).ok());
  EXPECT_EQ(mode(made), fs::perms::owner_all);
  fs::path open_dir = sb.root() / "open";
  fs::create_directories(open_dir);
  fs::permissions(open_dir, fs::perms::all);
  ASSERT_TRUE(platform::EnsureOwnerOnlyDir(open_dir).ok());
  EXPECT_EQ(mode(open_dir), fs::perms::owner_all);
  fs::path link = sb.root() / "link";
  fs::create_directory_symlink(made, link);
  EXPECT_FALSE(platform::EnsureOwnerOnlyDir(link).ok());
  fs::path file = sb.root() / "file";
  testing_support::WriteFile(file, "x");
  EXPECT_FALSE(platform::EnsureOwnerOnlyDir(file).ok());
}

}  // namespace
