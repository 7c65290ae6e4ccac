/*
 * Reads the machine's volumes from /proc/self/mountinfo, taking disk facts from /sys/dev/block and
 * free space from statvfs. ParseMountInfo turns the text into MountEntry lines, and MountHolding
 * picks the one that holds a path. LinuxVolumes builds on both for Volumes and VolumeHolding, and
 * tests writability with a probe file it creates itself. VolumePath and VolumeOfPath map between
 * Windows path forms, mount points and the sandbox through MapSystemPath and SandboxRoot.
 */
#include "platform/volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/sandbox.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

std::string ReadFirstLine(const fs::path& p) {
  // A missing or unreadable file yields an empty string, which callers treat as unknown.
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// mountinfo escapes blanks and the like as \ooo.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a backslash followed by three octal digits is decoded, so backslash 040 becomes 32, a
    // space. Otherwise the backslash is kept as it is.
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (int k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') ok = false;
        v = v * 8 + (c - '0');
      }
      if (ok) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The disk facts of a volume on block device `majmin` ("8:1"); false when it is none.
bool FillBlockFacts(const std::string& majmin, VolumeInfo& v) {
  std::error_code ec;
  // /sys/dev/block/8:1 is a link into the device tree. canonical follows it, so the parent step
  // and the usb test below see the real place.
  fs::path real = fs::canonical(fs::path("/sys/dev/block") / majmin, ec);
  if (ec) return false;  // not a block device (overlay and the like)
  // A partition has a partition file and lies inside its disk's folder, so removable, rotational
  // and dev are read from the whole disk.
  fs::path disk = fs::exists(real / "partition") ? real.parent_path() : real;
  v.fixed = ReadFirstLine(disk / "removable") != "1";
  v.usb = real.string().find("/usb") != std::string::npos;
  std::string rot = ReadFirstLine(disk / "queue" / "rotational");
  if (rot == "0" || rot == "1") v.rotational = rot == "1";
  std::string dev = ReadFirstLine(disk / "dev");
  unsigned ma = 0, mi = 0;
  // The major number goes in the upper bits: 8:0 gives 8 << 20 | 0 = 8388608, so partitions of one
  // disk share a number.
  if (sscanf(dev.c_str(), "%u:%u", &ma, &mi) == 2) v.disk_number = static_cast<int64_t>(ma) << 20 | mi;
  return true;
}

// Only the first option is checked, since mountinfo's per-mount options begin with rw or ro.
bool ReadOnlyOptions(const std::string& opts) { return opts == "ro" || opts.rfind("ro,", 0) == 0; }

std::string MajMin(const MountEntry& m) { return std::to_string(m.major) + ":" + std::to_string(m.minor); }

std::vector<MountEntry> ReadMountInfo() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return ParseMountInfo(text.str());
}

// The file system type from statfs's magic number, for a path that no mountinfo line names.
std::string FileSystemOfMagic(long magic) {
  static const std::pair<unsigned long, const char*> kMagic[] = {
      {0xEF53, "ext4"},         {0x58465342, "xfs"},      {0x9123683E, "btrfs"},    {0xF2F52010, "f2fs"},
      {0x01021994, "tmpfs"},    {0x858458F6, "ramfs"},    {0x6969, "nfs"},          {0xFF534D42, "cifs"},
      {0xFE534D42, "smb2"},     {0x65735546, "fuse"},     {0x794C7630, "overlay"},  {0x4D44, "vfat"},
      {0x5346544E, "ntfs"},     {0x2011BAB0, "exfat"},    {0x9660, "iso9660"},      {0x15013346, "udf"},
  };
  for (auto [m, name] : kMagic)
    if (static_cast<unsigned long>(magic) == m) return name;
  char buf[32];
  // An unknown magic number is reported in hex, so fs_type is never empty.
  snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(magic));
  return buf;
}

class LinuxVolumes final : public VolumeSource {
 public:
  std::vector<VolumeInfo> Volumes() override {
    std::vector<VolumeInfo> out;
    std::set<std::string> seen;
    for (const MountEntry& m : ReadMountInfo()) {
      // Only block-device sources count, and only mounts of a whole file system (root /), so bind
      // mounts of a subfolder are left out.
      if (m.source.rfind("/dev/", 0) != 0 || m.root != "/") continue;
      // Each mount point is listed once, from its first line.
      if (!seen.insert(m.mount_point).second) continue;
      VolumeInfo v;
      v.mount_point = m.mount_point;
      v.device = m.source;
      v.fs_type = m.fs_type;
      // A /dev source that sysfs does not know as a block device is dropped.
      if (!FillBlockFacts(MajMin(m), v)) continue;
      v.read_only = ReadOnlyOptions(m.options);
      struct statvfs st {};
      // The space counted is what an unprivileged user may use: 1000 available blocks of 4096
      // bytes give 4096000.
      if (statvfs(m.mount_point.c_str(), &st) == 0) v.free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
      out.push_back(v);
    }
    return out;
  }

  std::optional<VolumeInfo> VolumeHolding(const fs::path& path) override {
    if (!path.is_absolute()) return std::nullopt;
    std::error_code ec;
    fs::path p = path.lexically_normal();
    while (!fs::exists(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
    fs::path real = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return std::nullopt;
    const auto mounts = ReadMountInfo();
    // The mount the files really lie on; a file system whose files report another device
    // than its mount line (btrfs subvolumes) is matched by place alone.
    auto mount = MountHolding(mounts, real, std::make_pair(major(st.st_dev), minor(st.st_dev)));
    if (!mount) mount = MountHolding(mounts, real);
    VolumeInfo v;
    if (mount) {
      v.mount_point = mount->mount_point;
      v.device = mount->source;
      v.fs_type = mount->fs_type;
      v.read_only = ReadOnlyOptions(mount->options);
      // Only block devices get disk facts, so tmpfs, network and FUSE mounts stay not fixed, with
      // disk_number -1.
      if (mount->source.rfind("/dev/", 0) == 0) FillBlockFacts(MajMin(*mount), v);
    } else {
      // When no mount line holds the path, the type and read-only flag come from statfs, and the
      // root path stands in as the mount point.
      struct statfs sf {};
      if (::statfs(real.c_str(), &sf) != 0) return std::nullopt;
      v.mount_point = real.root_path().string();
      v.fs_type = FileSystemOfMagic(sf.f_type);
      v.read_only = (sf.f_flags & ST_RDONLY) != 0;
    }
    struct statvfs sv {};
    if (statvfs(real.c_str(), &sv) == 0) v.free_bytes = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
    return v;
  }

  bool IsWritable(const VolumeInfo& volume) override {
    if (volume.read_only) return false;
    // What gets tested is the sandbox's copy of the volume root.
    fs::path root = MapSystemPath(volume.mount_point);
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    // The access check and the probe both go through the directory descriptor, so the folder
    // tested is the one opened even if the path changes meanwhile.
    bool ok = faccessat(dir, ".", W_OK, 0) == 0 && WriteProbe(dir);
    ::close(dir);
    return ok;
  }

 private:
  // The probe is a file of our own that nobody else can reach: an unnamed O_TMPFILE where
  // the file system has them, else a fresh random name made with O_EXCL|O_NOFOLLOW and
  // unlinked at once. A file or link that someone planted at the root is never opened.
  static bool WriteProbe(int dir) {
    int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      // These errors mean the file system lacks O_TMPFILE. Any other error, such as EACCES or
      // EROFS, means not writable.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
      std::random_device rd;
      // Up to 8 random names are tried, and only a name already taken leads to another try.
      for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        std::string name = ProbeName(rd());
        fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // The file is unlinked at once. The open descriptor still writes to the nameless file,
        // which vanishes at close.
        if (fd >= 0) {
          ::unlinkat(dir, name.c_str(), 0);
        } else if (errno != EEXIST) {
          return false;
        }
      }
      if (fd < 0) return false;
    }
    // The product's banner line, 57 characters of UTF-16 as on Windows: 114 bytes.
    static const char kBanner[] = "Kelvane installer volume write test - safe to delete. 0x5";
    std::string bytes;
    for (char c : std::string_view(kBanner, 57)) {
      bytes.push_back(c);
      bytes.push_back('\0');
    }
    // Counts as written only if all the bytes went out in one call.
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return ok;
  }

  static std::string ProbeName(unsigned value) {
    char name[48];
    // Eight hex digits: the value 0x1a2b gives kelvane_temp.00001a2b.txt.
    snprintf(name, sizeof name, "kelvane_temp.%08x.txt", value);
    return name;
  }
};

}  // namespace

std::optional<VolumeInfo> VolumeSource::VolumeHolding(const fs::path& path) {
  // This default serves sources that know only Volumes(). VolumeOfPath picks the longest matching
  // mount point, whose facts are then looked up again in the same list.
  const auto volumes = Volumes();
  const std::string name = VolumeOfPath(volumes, path);
  for (const auto& v : volumes)
    if (!name.empty() && v.mount_point == name) return v;
  return std::nullopt;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    std::istringstream ss(line);
    std::string id, parent, majmin, root, mount, opts, tok;
    // Six fixed fields come first, and a line short of them is skipped.
    if (!(ss >> id >> parent >> majmin >> root >> mount >> opts)) continue;
    bool separator = false;
    // The number of optional fields varies, so they are skipped up to the lone - separator, after
    // which the type and source follow.
    while (ss >> tok)
      if (tok == "-") {
        separator = true;
        break;
      }
    MountEntry m;
    if (!separator || !(ss >> m.fs_type >> m.source)) continue;
    if (sscanf(majmin.c_str(), "%u:%u", &m.major, &m.minor) != 2) continue;
    m.root = Unescape(root);
    m.mount_point = Unescape(mount);
    m.options = opts;
    m.fs_type = Unescape(m.fs_type);
    m.source = Unescape(m.source);
    // Entries whose mount point is not absolute are dropped.
    if (m.mount_point.empty() || m.mount_point[0] != '/') continue;
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<MountEntry> MountHolding(const std::vector<MountEntry>& mounts, const fs::path& path,
                                       std::optional<std::pair<unsigned, unsigned>> device) {
  const fs::path p = path.lexically_normal();
  const MountEntry* best = nullptr;
  // With / and /home mounted, /home/a/b is held by /home, the longer match.
  for (const MountEntry& m : mounts) {
    // With a device given, lines of other devices are skipped before any place test.
    if (device && (m.major != device->first || m.minor != device->second)) continue;
    auto rel = p.lexically_relative(m.mount_point);
    // lexically_relative gives . for the mount point itself, a path starting with .. for a path
    // outside it, and an empty path when there is no common root. Only the first two cases count
    // as inside.
    if (rel.empty() || *rel.begin() == "..") continue;
    // Later lines were mounted later: at the same place they hide the earlier ones.
    if (!best || m.mount_point.size() >= best->mount_point.size()) best = &m;
  }
  if (!best) return std::nullopt;
  return *best;
}

VolumeSource& SystemVolumes() {
  // One instance with no state of its own serves every caller.
  static LinuxVolumes v;
  return v;
}

bool IsNativeFileSystem(std::string_view fs_type) {
  static const char* kNative[] = {"ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "jfs",
                                  "reiserfs", "zfs", "bcachefs", "nilfs2"};
  std::string t(fs_type);
  // Case is ignored, so EXT4 matches ext4.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(std::begin(kNative), std::end(kNative), [&](const char* n) { return t == n; });
}

fs::path VolumePath(const std::string& mount_point, std::string_view windows_tail) {
  std::string tail(windows_tail);
  // Backslashes become slashes and leading slashes are dropped, so backslash Program Files
  // backslash X reads as Program Files/X.
  std::replace(tail.begin(), tail.end(), '\\', '/');
  while (!tail.empty() && tail.front() == '/') tail.erase(0, 1);
  const std::string kProgramFiles = "Program Files";
  // Program Files counts only as a whole first component, so a tail such as Program Filesx stays a
  // plain tail.
  bool program_files = tail == kProgramFiles || tail.rfind(kProgramFiles + "/", 0) == 0;
  // The min keeps substr in range when the tail is exactly Program Files, leaving rest empty.
  std::string rest = program_files ? tail.substr(std::min(tail.size(), kProgramFiles.size() + 1)) : tail;
  // An empty mount point stands for /.
  fs::path base = mount_point.empty() ? fs::path("/") : fs::path(mount_point);
  fs::path out;
  if (program_files)
    out = base / "opt" / rest;
  else if (base == "/")
    out = fs::path("/var/opt") / rest;
  else
    out = base / rest;
  // The result is normalised and then mapped into the sandbox.
  return MapSystemPath(out.lexically_normal());
}

std::string VolumeOfPath(const std::vector<VolumeInfo>& volumes, const fs::path& path) {
  fs::path p = path.lexically_normal();
  fs::path root = SandboxRoot();
  if (!root.empty()) {
    auto rel = p.lexically_relative(root);
    // A path inside the sandbox root is turned back into the machine path, so with root /sb,
    // /sb/data/x becomes /data/x. A path outside the root is kept as it is.
    if (!rel.empty() && *rel.begin() != "..") p = fs::path("/") / rel;
  }
  std::string best;
  for (auto& v : volumes) {
    fs::path m(v.mount_point);
    auto rel = p.lexically_relative(m);
    if (rel.empty() || *rel.begin() == "..") continue;
    // The longest mount point that contains the path wins, and on a tie the first in the list is
    // kept.
    if (v.mount_point.size() > best.size() || best.empty()) best = v.mount_point;
  }
  return best;
}

}  // namespace platform
