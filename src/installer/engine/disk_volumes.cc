/*
 * Answers questions about volumes by looking up mount points in a VolumeSource's table, picks the
 * default install and data folders, and keeps a registry flag that says whether the image folder
 * sits on a solid-state disk. BuildDiskVolumeMap groups the fixed volumes by physical disk.
 * FindSolidStateVolume then fills that map's solid-state list, so it must run on a map before the
 * list is read, as ChooseDefaultDirs and RefreshVdiImageDiscType do. QueryVdiImageDiscType reads
 * the stored flag and, once per cache, starts a background refresh that rewrites it.
 */
#include "installer/engine/disk_volumes.h"

#include <mutex>
#include <thread>

#include "base/reg_helpers.h"
#include "installer/engine/background_tasks.h"

namespace installer {
namespace fs = std::filesystem;
using platform::VolumeInfo;
using platform::VolumeSource;

namespace {
// A linear search on the exact mount point that returns a copy of the first match, or nothing when
// no volume in the table has that mount point.
std::optional<VolumeInfo> Lookup(VolumeSource& src, const std::string& volume) {
  for (auto& v : src.Volumes())
    if (v.mount_point == volume) return v;
  return std::nullopt;
}

// A volume whose free space could not be read never qualifies, so callers may dereference
// free_bytes on any volume that passes.
bool Qualifies(VolumeSource& src, const VolumeInfo& v) {
  return v.fixed && platform::IsNativeFileSystem(v.fs_type) && !v.usb && src.IsWritable(v) && v.free_bytes.has_value();
}
}  // namespace

bool IsUsbVolume(VolumeSource& src, const std::string& volume) {
  auto v = Lookup(src, volume);
  // A mount point that is not in the table counts as not USB.
  return v && v->usb;
}

bool IsVolumeWritable(VolumeSource& src, const std::string& volume) {
  auto v = Lookup(src, volume);
  // A mount point that is not in the table counts as not writable.
  return v && src.IsWritable(*v);
}

std::optional<std::string> QueryFileSystemName(VolumeSource& src, const std::string& volume) {
  auto v = Lookup(src, volume);
  if (!v) return std::nullopt;
  return v->fs_type;
}

bool IsNativeVolume(VolumeSource& src, const std::string& volume) {
  auto fs_name = QueryFileSystemName(src, volume);
  return fs_name && platform::IsNativeFileSystem(*fs_name);
}

FreeVolume FindLargestFixedVolume(VolumeSource& src) {
  std::optional<FreeVolume> best;
  for (auto& v : src.Volumes()) {
    if (!Qualifies(src, v)) continue;
    // Using >= lets the later of two equal volumes win: if two volumes both have 50 GiB free, the
    // one further down the table is kept.
    if (!best || *v.free_bytes >= best->free_bytes) best = FreeVolume{*v.free_bytes, v.mount_point};
  }
  // With no qualifying volume the root "/" comes back with 0 bytes, so callers always get a volume
  // to build paths on.
  return best.value_or(FreeVolume{0, "/"});
}

DiskVolumeMap BuildDiskVolumeMap(VolumeSource& src) {
  DiskVolumeMap map;
  for (auto& v : src.Volumes())
    if (v.fixed && v.disk_number >= 0) map.disks[v.disk_number].push_back(v.mount_point);
  return map;
}

std::optional<SolidStateVolume> FindSolidStateVolume(VolumeSource& src, DiskVolumeMap& map, bool local_only) {
  // The table is read once into a local copy, and the lambda's pointers point into that copy, so
  // they stay valid for the whole call.
  auto volumes = src.Volumes();
  auto info = [&](const std::string& m) -> const VolumeInfo* {
    for (auto& v : volumes)
      if (v.mount_point == m) return &v;
    return nullptr;
  };
  std::optional<SolidStateVolume> result;
  uint64_t best_gib = 0;
  for (auto& [disk, members] : map.disks) {
    bool solid = true;
    for (auto& m : members)
      if (const VolumeInfo* v = info(m); v && v->rotational.value_or(false)) solid = false;
    if (!solid) continue;
    // Every member of a solid-state disk is recorded, before and regardless of the free-space and
    // local_only filters below.
    map.solid_state_volumes.insert(map.solid_state_volumes.end(), members.begin(), members.end());
    const VolumeInfo* pick = nullptr;
    uint64_t pick_gib = 0;
    for (auto& m : members) {
      const VolumeInfo* v = info(m);
      if (!v || !v->free_bytes) continue;
      // The shift turns bytes into whole GiB and truncates: 21.9 GiB gives 21.
      uint64_t gib = *v->free_bytes >> 30;
      if (!pick || gib > pick_gib) pick = v, pick_gib = gib;
    }
    // A disk wins only with strictly more GiB than the best so far, so of two equal disks the
    // lower-numbered one is kept. A pick with 0 GiB never wins, because best_gib starts at 0.
    if (!pick || pick_gib <= best_gib) continue;
    // The filter is applied after the disk's best member is chosen. If that member is on USB or is
    // not native, the whole disk is skipped, even when another member would pass.
    if (local_only && (pick->usb || !platform::IsNativeFileSystem(pick->fs_type))) continue;
    result = SolidStateVolume{pick->mount_point, pick_gib};
    best_gib = pick_gib;
  }
  return result;
}

DefaultDirs ChooseDefaultDirs(VolumeSource& src) {
  DefaultDirs d;
  DiskVolumeMap map = BuildDiskVolumeMap(src);
  d.data_volume = FindLargestFixedVolume(src).volume;
  auto ssd = FindSolidStateVolume(src, map, /*local_only=*/true);
  for (auto& m : map.solid_state_volumes) {
    for (auto& v : src.Volumes())
      if (v.mount_point == m && !v.usb && platform::IsNativeFileSystem(v.fs_type)) d.ssd_volumes.push_back(m);
  }
  d.install_volume = d.data_volume;
  // The solid-state volume takes the install only with more than 20 GiB free. With 21 GiB the
  // install moves there; with 20 it stays on the data volume and recommended_ssd_volume stays
  // empty.
  if (ssd && ssd->free_gib > 20) {
    d.install_volume = ssd->volume;
    d.recommended_ssd_volume = ssd->volume;
  }
  d.install_dir = platform::VolumePath(d.install_volume, "Program Files\\Marovin\\Kelvane");
  d.data_dir = platform::VolumePath(d.data_volume, "KelvaneData");
  d.download_directory = d.data_dir / "Component";
  return d;
}

void RefreshVdiImageDiscType(VolumeSource& src, const fs::path& image_dir) {
  DiskVolumeMap map = BuildDiskVolumeMap(src);
  // The call is made only to fill map.solid_state_volumes. With local_only false, USB and
  // non-native members are recorded too.
  FindSolidStateVolume(src, map, /*local_only=*/false);
  int flag = 0;
  // The flag stays 0 when no solid-state disk exists, or when the image folder's volume cannot be
  // found and its name is empty.
  if (!map.solid_state_volumes.empty()) {
    std::string vol = platform::VolumeOfPath(src.Volumes(), image_dir);
    for (auto& m : map.solid_state_volumes)
      if (!vol.empty() && m == vol) flag = 1;
  }
  base::reg::WriteNumber(base::reg::kHKLM, base::reg::kProductKey, "VDIImageDiscType", flag);
}

int QueryVdiImageDiscType(const fs::path& image_dir, VdiDiscTypeCache& cache) {
  {
    std::lock_guard lk(cache.mu);
    // Once a value has been read, it is returned without touching the registry or starting a
    // refresh.
    if (cache.cached != -1) return cache.cached;
  }
  // Only the first call on this cache starts a refresh, and it runs in the background against the
  // real system volumes. The value read below may therefore still be the one from before that
  // refresh.
  std::call_once(cache.refresh_once, [image_dir] {
    BackgroundTasks().Start("disc type refresh",
                            [image_dir](std::stop_token) { RefreshVdiImageDiscType(platform::SystemVolumes(), image_dir); });
  });
  // While no refresh has stored the value, 0 is returned and nothing is cached, so a later call
  // reads the registry again.
  if (!base::reg::ValueExists(base::reg::kHKLM, base::reg::kProductKey, "VDIImageDiscType")) return 0;
  int v = static_cast<int>(base::reg::ReadNumber(base::reg::kHKLM, base::reg::kProductKey, "VDIImageDiscType", 0));
  std::lock_guard lk(cache.mu);
  // From here on this cache returns the same value, even if a later refresh writes a different
  // one.
  cache.cached = v;
  return v;
}

}  // namespace installer
