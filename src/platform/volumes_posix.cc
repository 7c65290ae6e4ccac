#include "platform/volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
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
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// mountinfo escapes blanks and the like as \ooo.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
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

class LinuxVolumes final : public VolumeSource {
 public:
  std::vector<VolumeInfo> Volumes() override {
    std::vector<VolumeInfo> out;
    std::set<std::string> seen;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ss(line);
      std::string id, parent, majmin, root, mount, opts, tok;
      ss >> id >> parent >> majmin >> root >> mount >> opts;
      while (ss >> tok && tok != "-") {
      }
      std::string fstype, source, super;
      ss >> fstype >> source >> super;
      mount = Unescape(mount);
      if (source.rfind("/dev/", 0) != 0 || root != "/") continue;
      if (!seen.insert(mount).second) continue;
      fs::path sys = fs::path("/sys/dev/block") / majmin;
      std::error_code ec;
      fs::path real = fs::canonical(sys, ec);
      if (ec) continue;  // not a block device (overlay and the like)
      VolumeInfo v;
      v.mount_point = mount;
      v.device = source;
      v.fs_type = fstype;
      fs::path disk = fs::exists(real / "partition") ? real.parent_path() : real;
      v.fixed = ReadFirstLine(disk / "removable") != "1";
      v.usb = real.string().find("/usb") != std::string::npos;
      std::string rot = ReadFirstLine(disk / "queue" / "rotational");
      if (rot == "0" || rot == "1") v.rotational = rot == "1";
      std::string dev = ReadFirstLine(disk / "dev");
      unsigned ma = 0, mi = 0;
      if (sscanf(dev.c_str(), "%u:%u", &ma, &mi) == 2) v.disk_number = static_cast<int64_t>(ma) << 20 | mi;
      v.read_only = opts == "ro" || opts.rfind("ro,", 0) == 0;
      struct statvfs st {};
      if (statvfs(mount.c_str(), &st) == 0) v.free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
      out.push_back(v);
    }
    return out;
  }

  bool IsWritable(const VolumeInfo& volume) override {
    if (volume.read_only) return false;
    fs::path root = MapSystemPath(volume.mount_point);
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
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
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
      std::random_device rd;
      for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        std::string name = ProbeName(rd());
        fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return ok;
  }

  static std::string ProbeName(unsigned value) {
    char name[48];
    snprintf(name, sizeof name, "kelvane_temp.%08x.txt", value);
    return name;
  }
};

}  // namespace

VolumeSource& SystemVolumes() {
  static LinuxVolumes v;
  return v;
}

bool IsNativeFileSystem(std::string_view fs_type) {
  static const char* kNative[] = {"ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "jfs",
                                  "reiserfs", "zfs", "bcachefs", "nilfs2"};
  std::string t(fs_type);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(std::begin(kNative), std::end(kNative), [&](const char* n) { return t == n; });
}

fs::path VolumePath(const std::string& mount_point, std::string_view windows_tail) {
  std::string tail(windows_tail);
  std::replace(tail.begin(), tail.end(), '\\', '/');
  while (!tail.empty() && tail.front() == '/') tail.erase(0, 1);
  const std::string kProgramFiles = "Program Files";
  bool program_files = tail == kProgramFiles || tail.rfind(kProgramFiles + "/", 0) == 0;
  std::string rest = program_files ? tail.substr(std::min(tail.size(), kProgramFiles.size() + 1)) : tail;
  fs::path base = mount_point.empty() ? fs::path("/") : fs::path(mount_point);
  fs::path out;
  if (program_files)
    out = base / "opt" / rest;
  else if (base == "/")
    out = fs::path("/var/opt") / rest;
  else
    out = base / rest;
  return MapSystemPath(out.lexically_normal());
}

std::string VolumeOfPath(const std::vector<VolumeInfo>& volumes, const fs::path& path) {
  fs::path p = path.lexically_normal();
  fs::path root = SandboxRoot();
  if (!root.empty()) {
    auto rel = p.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..") p = fs::path("/") / rel;
  }
  std::string best;
  for (auto& v : volumes) {
    fs::path m(v.mount_point);
    auto rel = p.lexically_relative(m);
    if (rel.empty() || *rel.begin() == "..") continue;
    if (v.mount_point.size() > best.size() || best.empty()) best = v.mount_point;
  }
  return best;
}

}  // namespace platform
