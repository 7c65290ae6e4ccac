// Volumes of the machine: the mounted block-device file systems, where Windows has drive
// letters, and the mount (of any file system) that holds a given folder. A volume is named by
// its mount point. The facts come from a VolumeSource so that tests can replace the machine
// with a fake table (drives C, D, E, ...).
// SystemVolumes() reads the real machine on every call and is safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct VolumeInfo {
  std::string mount_point;          // the volume's name ("/", "/data")
  std::string device;               // "/dev/sda1"
  std::string fs_type;              // "ext4", "vfat", ...
  bool fixed = false;               // a block device that is not removable
  bool usb = false;                 // on the USB bus
  std::optional<bool> rotational;   // queue/rotational of its disk; nullopt when unknown
  int64_t disk_number = -1;         // identity of the whole disk that holds it (-1: unknown)
  bool read_only = false;
  std::optional<uint64_t> free_bytes;  // free bytes available to this user
};

class VolumeSource {
 public:
  virtual ~VolumeSource() = default;
  // The volumes in mount-table order (the order of drive letters on Windows).
  virtual std::vector<VolumeInfo> Volumes() = 0;
  // Whether a test file of our own can be created, written and deleted at the root of the
  // volume (inside the sandbox when there is one). Nothing already at the root is opened,
  // truncated or removed.
  virtual bool IsWritable(const VolumeInfo& volume) = 0;
  // The mount that holds `path` (or, when it does not exist yet, its nearest existing
  // parent), whatever its file system: block devices as in Volumes(), and tmpfs, network,
  // FUSE and overlay mounts with their type, not fixed and on no disk. nullopt when nothing
  // holds it. This default looks the path up in Volumes() only.
  virtual std::optional<VolumeInfo> VolumeHolding(const std::filesystem::path& path);
};

// One line of /proc/<pid>/mountinfo, unescaped.
struct MountEntry {
  unsigned major = 0, minor = 0;  // st_dev of the files on it
  std::string root;               // the folder of the file system mounted here ("/" for all of it)
  std::string mount_point;
  std::string options;            // per-mount options ("rw,relatime")
  std::string fs_type;            // "ext4", "tmpfs", "nfs4", "fuse.sshfs", "overlay", ...
  std::string source;             // "/dev/sda1", "server:/export", "tmpfs", ...
};
// The lines of a mountinfo text in their order; malformed lines are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);
// The entry that holds `path` (absolute, without links): among the mounts whose mount point
// contains it, the one with the longest mount point, and of those the last mounted (which
// hides the earlier ones). With `device`, only entries of that device count, so that a path
// is matched to the mount its files really lie on. nullopt when none matches.
std::optional<MountEntry> MountHolding(const std::vector<MountEntry>& mounts, const std::filesystem::path& path,
                                       std::optional<std::pair<unsigned, unsigned>> device = std::nullopt);

// The real machine, from /proc/self/mountinfo, /sys/dev/block and statvfs.
VolumeSource& SystemVolumes();

// True for file systems that are native to Linux with POSIX permissions; the Windows
// "NTFS or ReFS" test maps to this one list.
bool IsNativeFileSystem(std::string_view fs_type);

// The one mapping of a Windows path form on a volume ("Program Files\Marovin\Kelvane",
// "KelvaneData") to the Linux path on the volume mounted at `mount_point`:
//   on "/":          "Program Files\X" → /opt/X,        "Y" → /var/opt/Y
//   on another "/m": "Program Files\X" → /m/opt/X,      "Y" → /m/Y
// The result is resolved inside the sandbox when there is one.
std::filesystem::path VolumePath(const std::string& mount_point, std::string_view windows_tail);

// The mount point of the volume that holds `path` (longest matching mount point of the
// given volumes, after undoing the sandbox mapping); empty when none matches.
std::string VolumeOfPath(const std::vector<VolumeInfo>& volumes, const std::filesystem::path& path);

}  // namespace platform
