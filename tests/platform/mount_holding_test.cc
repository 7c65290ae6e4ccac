// Which mount holds a folder: the mount table as the kernel writes it, with every kind of
// file system (block devices, tmpfs, network, FUSE, overlay), and a real tmpfs mounted here.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/scoped_sandbox.h"
#include "platform/volumes.h"

namespace {
namespace fs = std::filesystem;

// A machine's mount table: root on ext4, a USB stick, tmpfs, NFS, CIFS, sshfs, an overlay, a
// bind mount of a sub-folder, a blank in a mount point, and a tmpfs mounted over /srv/data.
constexpr const char* kMountInfo =
    "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "28 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw,discard\n"
    "40 28 8:17 / /media/usb\\040stick rw,nosuid,nodev,relatime shared:20 - vfat /dev/sdb1 rw,fmask=0022\n"
    "41 28 0:41 / /tmp rw,nosuid,nodev shared:21 - tmpfs tmpfs rw,size=8G\n"
    "42 28 0:50 / /home/ann/nfs rw,relatime shared:22 - nfs4 files:/export/ann rw,vers=4.2\n"
    "43 28 0:51 / /mnt/share rw,relatime shared:23 - cifs //nas/share rw,vers=3.1.1\n"
    "44 28 0:52 / /home/ann/remote rw,nosuid,nodev,relatime shared:24 - fuse.sshfs ann@box:/ rw,user_id=1000\n"
    "45 28 0:53 / /var/lib/box/merged rw,relatime - overlay overlay rw,lowerdir=/l,upperdir=/u,workdir=/w\n"
    "46 28 254:1 /srv/real /srv/data rw,relatime shared:1 - ext4 /dev/vda1 rw,discard\n"
    "47 46 0:54 / /srv/data rw,relatime shared:25 - tmpfs scratch rw,size=1G\n"
    "48 28 0:55 / /opt/ro ro,relatime shared:26 - squashfs /dev/loop0 ro\n"
    "not a mountinfo line\n"
    "49 28 8:1 / /mnt/nosep rw,relatime shared:27 ext4 /dev/sda1 rw\n";

TEST(MountTable, ParsesEveryLineWithItsFileSystem) {
  const auto mounts = platform::ParseMountInfo(kMountInfo);
  ASSERT_EQ(mounts.size(), 11u) << "the malformed lines are skipped";
  EXPECT_EQ(mounts[2].mount_point, "/media/usb stick");
  EXPECT_EQ(mounts[2].major, 8u);
  EXPECT_EQ(mounts[2].minor, 17u);
  EXPECT_EQ(mounts[4].fs_type, "nfs4");
  EXPECT_EQ(mounts[4].source, "files:/export/ann");
  EXPECT_EQ(mounts[8].root, "/srv/real");
  EXPECT_EQ(mounts[10].options, "ro,relatime");
}

TEST(MountTable, TheMountThatHoldsAFolder) {
  const auto mounts = platform::ParseMountInfo(kMountInfo);
  struct Case {
    const char* path;
    const char* mount_point;  // nullptr: none
    const char* fs_type;
  } cases[] = {
      {"/opt/apps", "/", "ext4"},
      {"/", "/", "ext4"},
      {"/tmp/games", "/tmp", "tmpfs"},
      {"/tmp", "/tmp", "tmpfs"},
      {"/tmpfoo/games", "/", "ext4"},  // a name that only starts like a mount point
      {"/media/usb stick/games", "/media/usb stick", "vfat"},
      {"/home/ann/nfs/games", "/home/ann/nfs", "nfs4"},
      {"/home/ann/nfsx", "/", "ext4"},
      {"/mnt/share/games", "/mnt/share", "cifs"},
      {"/home/ann/remote/a/b", "/home/ann/remote", "fuse.sshfs"},
      {"/var/lib/box/merged/x", "/var/lib/box/merged", "overlay"},
      {"/srv/data/x", "/srv/data", "tmpfs"},  // mounted later over the bind mount: it hides it
      {"/opt/ro/x", "/opt/ro", "squashfs"},
      {"/home/ann/nfs/../games", "/", "ext4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto m = platform::MountHolding(mounts, c.path);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->mount_point, c.mount_point);
    EXPECT_EQ(m->fs_type, c.fs_type);
  }
  EXPECT_FALSE(platform::MountHolding({}, "/opt"));
  // Matched by the device its files report: the bind mount of the root file system, not the
  // tmpfs above it, for a file that lies on vda1.
  auto on_vda = platform::MountHolding(mounts, "/srv/data/x", std::make_pair(254u, 1u));
  ASSERT_TRUE(on_vda);
  EXPECT_EQ(on_vda->fs_type, "ext4");
  EXPECT_EQ(on_vda->root, "/srv/real");
  EXPECT_FALSE(platform::MountHolding(mounts, "/opt", std::make_pair(9u, 9u)));
}

// A folder on a tmpfs mounted here: the real machine names the tmpfs, not the disk under it,
// for the folder and for a folder not made yet inside it.
TEST(MountTable, RealTmpfsFolderIsNotOnTheDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  testing_support::ScopedSandbox sb;
  const fs::path dir = sb.root() / "scratch";
  fs::create_directories(dir);
  if (::mount("kvtest", dir.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "mount not allowed here";
  fs::create_directories(dir / "games");
  auto existing = platform::SystemVolumes().VolumeHolding(dir / "games");
  auto planned = platform::SystemVolumes().VolumeHolding(dir / "games/not/made/yet");
  auto beside = platform::SystemVolumes().VolumeHolding(sb.root() / "elsewhere");
  ::umount(dir.c_str());
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->fs_type, "tmpfs");
  EXPECT_EQ(existing->mount_point, dir.string());
  EXPECT_EQ(existing->device, "kvtest");
  EXPECT_FALSE(existing->fixed);
  EXPECT_FALSE(platform::IsNativeFileSystem(existing->fs_type));
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->mount_point, dir.string());
  ASSERT_TRUE(beside);
  EXPECT_NE(beside->mount_point, dir.string());
}

}  // namespace
