// Disk and volume facts over the machine's volumes: the volume tests, the largest usable
// fixed volume, the map from physical disks to volumes, the solid-state test, the default
// install and data directories, and the image-disk type flag kept in the registry.
// Volumes are named by mount point where Windows has drive letters; the volume table comes
// from a platform::VolumeSource (the real machine, or a fake in tests). No function reports
// an error: what cannot be queried is left out. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/volumes.h"

namespace installer {

struct DiskVolumeMap {
  // Physical disk → fixed volumes on it, in table order.
  std::map<int64_t, std::vector<std::string>> disks;
  // Volumes on solid-state disks (filled by FindSolidStateVolume).
  std::vector<std::string> solid_state_volumes;
};

struct FreeVolume {
  uint64_t free_bytes = 0;
  std::string volume;  // mount point
};

bool IsUsbVolume(platform::VolumeSource& src, const std::string& volume);
bool IsVolumeWritable(platform::VolumeSource& src, const std::string& volume);
std::optional<std::string> QueryFileSystemName(platform::VolumeSource& src, const std::string& volume);
// The "NTFS or ReFS" test: a native Linux file system with POSIX permissions.
bool IsNativeVolume(platform::VolumeSource& src, const std::string& volume);

// Fixed, native, not USB, writable, free space readable: the most free bytes wins, the
// later volume on a tie. None: the root volume "/" with 0 bytes.
FreeVolume FindLargestFixedVolume(platform::VolumeSource& src);
DiskVolumeMap BuildDiskVolumeMap(platform::VolumeSource& src);
// Over the disks of `map`: records the solid-state volumes in it and returns the volume with
// the most free GiB (strictly more than the previous pick); with local_only, only volumes
// that are not on USB and are native count. A disk whose rotational flag is unknown counts
// as solid-state.
struct SolidStateVolume {
  std::string volume;
  uint64_t free_gib = 0;
};
std::optional<SolidStateVolume> FindSolidStateVolume(platform::VolumeSource& src, DiskVolumeMap& map, bool local_only);

// The default directories of a run.
struct DefaultDirs {
  std::string recommended_ssd_volume;      // empty when none qualifies
  std::vector<std::string> ssd_volumes;    // native, non-USB volumes of solid-state disks
  std::string install_volume;
  std::string data_volume;
  std::filesystem::path install_dir;       // <install volume> "Program Files\Marovin\Kelvane"
  std::filesystem::path data_dir;          // <data volume> "KelvaneData"
  std::filesystem::path download_directory;  // data_dir / "Component"
};
DefaultDirs ChooseDefaultDirs(platform::VolumeSource& src);

// Image-disk type flag: 1 when `image_dir` lies on a solid-state disk. Refresh computes and
// stores "VDIImageDiscType"; Query returns the stored value (0 before the first refresh)
// after starting, once per `cache`, a refresh on the run's task runner, and keeps the first
// stored value it reads in `cache`.
struct VdiDiscTypeCache {
  std::once_flag refresh_once;
  std::mutex mu;
  int cached = -1;  // under mu; -1: nothing read yet
};
void RefreshVdiImageDiscType(platform::VolumeSource& src, const std::filesystem::path& image_dir);
int QueryVdiImageDiscType(const std::filesystem::path& image_dir, VdiDiscTypeCache& cache);

}  // namespace installer
