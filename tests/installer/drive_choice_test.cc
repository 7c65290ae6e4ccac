/*
 * Checks how ChooseDefaultDirs picks the install, data and recommended solid-state volumes.
 * FakeVolumes serves as the platform::VolumeSource, so each machine is a table of mount points
 * with free space, rotation, disk number, file system, and USB and fixed flags. Check unsets one
 * environment variable before each choice and then compares the chosen volumes and the directories
 * derived from them. The last test has RefreshVdiImageDiscType store a disk type in the registry
 * and reads it back.
 */
#include <gtest/gtest.h>

#include "common/scoped_sandbox.h"
#include "base/reg_helpers.h"
#include "installer/engine/disk_volumes.h"

#include <functional>
#include <set>
#include "platform/volumes.h"

namespace {
using installer::ChooseDefaultDirs;
using platform::VolumeInfo;
// One gibibyte (2^30 bytes); the table sizes are multiples of it.
constexpr uint64_t GiB = 1ull << 30;

// A machine described by a table: drive letters become mount points /c, /d, ...
class FakeVolumes : public platform::VolumeSource {
 public:
  std::vector<VolumeInfo> table;
  std::set<std::string> read_only;
  std::vector<VolumeInfo> Volumes() override { return table; }
  // A volume counts as writable unless its mount point was added to read_only.
  bool IsWritable(const VolumeInfo& v) override { return !read_only.count(v.mount_point); }

  // Appends one volume and returns *this so calls chain. By default fs is ext4, usb is false and
  // fixed is true, which describes a plain native fixed disk.
  FakeVolumes& Add(const char* mount, uint64_t free, bool rotational, int disk, const char* fs = "ext4", bool usb = false,
                   bool fixed = true) {
    VolumeInfo v;
    v.mount_point = mount;
    v.fs_type = fs;
    v.free_bytes = free;
    v.rotational = rotational;
    v.disk_number = disk;
    v.usb = usb;
    v.fixed = fixed;
    table.push_back(v);
    return *this;
  }
};

struct Expect {
  const char* install;
  const char* data;
  const char* recommended;
};

// install_dir and data_dir must be VolumePath joins on the chosen volumes, and download_directory
// must be Component inside data_dir in every case.
void Check(FakeVolumes& f, Expect e, const char* what) {
  unsetenv("KELVANE_ROOT");
  auto d = ChooseDefaultDirs(f);
  EXPECT_EQ(d.install_volume, e.install) << what;
  EXPECT_EQ(d.data_volume, e.data) << what;
  EXPECT_EQ(d.recommended_ssd_volume, e.recommended) << what;
  EXPECT_EQ(d.install_dir, platform::VolumePath(e.install, "Program Files\\Marovin\\Kelvane")) << what;
  EXPECT_EQ(d.data_dir, platform::VolumePath(e.data, "KelvaneData")) << what;
  EXPECT_EQ(d.download_directory, d.data_dir / "Component") << what;
}

TEST(DriveChoice, OnlyOneHardDisk) {
  FakeVolumes f;
  f.Add("/", 100 * GiB, true, 1);
  Check(f, {"/", "/", ""}, "only C");
  // VolumePath on the root volume yields /opt/... and /var/opt/... rather than a join directly
  // under /.
  auto d = ChooseDefaultDirs(f);
  EXPECT_EQ(d.install_dir, "/opt/Marovin/Kelvane");
  EXPECT_EQ(d.data_dir, "/var/opt/KelvaneData");
}

TEST(DriveChoice, SolidStateVolumeWithRoomTakesTheInstall) {
  FakeVolumes f;
  // /d is solid-state with 25 GiB free, so it takes the install and is recommended. The data goes
  // to /e, the volume with the most free space.
  f.Add("/", 10 * GiB, true, 1).Add("/d", 25 * GiB, false, 2).Add("/e", 500 * GiB, true, 3);
  Check(f, {"/d", "/e", "/d"}, "SSD D with 25 GiB, larger HDD E");
  EXPECT_EQ(ChooseDefaultDirs(f).ssd_volumes, std::vector<std::string>{"/d"});
}

TEST(DriveChoice, Table) {
  struct Case {
    const char* what;
    std::function<void(FakeVolumes&)> build;
    // The first case sets the room threshold: 20.5 GiB free on a solid-state volume is too little,
    // while the 25 GiB above is enough. The last case shows that one rotational partition marks
    // its whole disk as rotational, so /d on disk 1 is not recommended.
    Expect expect;
  } cases[] = {
      {"SSD with only 20 GiB is not recommended",
       [](FakeVolumes& f) { f.Add("/", 50 * GiB, true, 1).Add("/d", 20 * GiB + GiB / 2, false, 2); },
       {"/", "/", ""}},
      {"equal free space: the later volume wins",
       [](FakeVolumes& f) { f.Add("/", 40 * GiB, true, 1).Add("/e", 40 * GiB, true, 2); },
       {"/e", "/e", ""}},
      {"USB and non-native volumes never qualify",
       [](FakeVolumes& f) {
         f.Add("/", 30 * GiB, true, 1)
             .Add("/usb", 900 * GiB, false, 2, "ext4", /*usb=*/true)
             .Add("/win", 800 * GiB, false, 3, "ntfs3")
             .Add("/fat", 700 * GiB, false, 4, "vfat");
       },
       {"/", "/", ""}},
      {"removable and read-only volumes are skipped for data",
       [](FakeVolumes& f) {
         f.Add("/", 30 * GiB, true, 1).Add("/card", 90 * GiB, true, 2, "ext4", false, /*fixed=*/false).Add("/ro", 80 * GiB, true, 3);
         f.read_only.insert("/ro");
       },
       {"/", "/", ""}},
      {"nothing qualifies: the root volume",
       [](FakeVolumes& f) { f.Add("/x", 30 * GiB, true, 1, "vfat"); },
       {"/", "/", ""}},
      {"two SSD partitions on one disk: the roomier one",
       [](FakeVolumes& f) { f.Add("/", 30 * GiB, false, 1).Add("/home", 120 * GiB, false, 1).Add("/big", 300 * GiB, true, 2); },
       {"/home", "/big", "/home"}},
      {"a rotational answer makes the whole disk a hard disk",
       [](FakeVolumes& f) { f.Add("/", 60 * GiB, true, 1).Add("/d", 90 * GiB, false, 1); },
       {"/d", "/d", ""}},
  };
  for (auto& c : cases) {
    FakeVolumes f;
    c.build(f);
    Check(f, c.expect, c.what);
  }
}

TEST(DiskFacts, ImageDiskTypeIsStoredAndReadBackFromTheRegistry) {
  testing_support::ScopedSandbox sb;
  FakeVolumes f;
  f.Add("/", 30 * GiB, true, 1).Add("/fast", 30 * GiB, false, 2);
  // An image path under the solid-state /fast volume stores 1 and one under the rotational root
  // stores 0. Both are read back with -1 as the default for a missing value.
  installer::RefreshVdiImageDiscType(f, sb.root() / "fast/opt/Marovin/Kelvane/Image");
  EXPECT_EQ(base::reg::ReadNumber(base::reg::kHKLM, base::reg::kProductKey, "VDIImageDiscType", -1), 1);
  installer::RefreshVdiImageDiscType(f, sb.root() / "opt/Marovin/Kelvane/Image");
  EXPECT_EQ(base::reg::ReadNumber(base::reg::kHKLM, base::reg::kProductKey, "VDIImageDiscType", -1), 0);
}

}  // namespace
