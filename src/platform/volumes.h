// Volumes of the machine: the mounted block-device file systems, where Windows has drive
// letters. A volume is named by its mount point. The facts come from a VolumeSource so that
// tests can replace the machine with a fake table (drives C, D, E, ...).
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
};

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
