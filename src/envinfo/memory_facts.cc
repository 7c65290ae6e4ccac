/*
 * Reads processor count, installed memory and available memory from /proc and /sys text through
 * SystemFiles. It falls back to sysconf or /proc/meminfo when the finer source is missing or
 * malformed. Parsing is strict: any stray character makes a value absent rather than partly read.
 */
#include "envinfo/memory_facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <charconv>

#include "base/text.h"

namespace envinfo {
namespace {

// Base 16 accepts an optional 0x prefix, so "0x8000000" gives 134,217,728. Signs, trailing text
// and empty input give nullopt.
std::optional<uint64_t> ParseUnsigned(std::string_view s, int base = 10) {
  if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// "MemTotal:       24523716 kB" → bytes.
std::optional<uint64_t> MeminfoBytes(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // The key must be followed directly by ':', so a "MemTotalX:" line does not match "MemTotal".
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string rest(base::Trim(line.substr(key.size() + 1), base::kLineBlanks));
    uint64_t mult = 1;
    // "24523716 kB" becomes 24,523,716 × 1,024 = 25,112,285,184 bytes. A product past UINT64_MAX
    // gives nullopt.
    if (rest.size() > 3 && rest.ends_with(" kB")) {
      rest = std::string(base::Trim(std::string_view(rest).substr(0, rest.size() - 3), base::kLineBlanks));
      mult = 1024;
    }
    auto v = ParseUnsigned(rest);
    if (!v || *v > UINT64_MAX / mult) return std::nullopt;
    return *v * mult;
  }
  return std::nullopt;
}

}  // namespace

// Each part is a number or an ascending range, so "0-3,6,8-9" counts 4 + 1 + 2 = 7. An empty part,
// a reversed range, a span of 2^20 or more, or a total over 2^20 gives nullopt; a trailing comma
// is ignored.
std::optional<int> CountCpuList(std::string_view list) {
  std::string s(base::Trim(list, base::kLineBlanks));
  if (s.empty()) return std::nullopt;
  int count = 0;
  std::string_view rest = s;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t dash = part.find('-');
    auto a = ParseUnsigned(part.substr(0, dash));
    if (!a) return std::nullopt;
    uint64_t b = *a;
    if (dash != std::string_view::npos) {
      auto e = ParseUnsigned(part.substr(dash + 1));
      if (!e || *e < *a) return std::nullopt;
      b = *e;
    }
    if (b - *a >= 1u << 20) return std::nullopt;
    count += static_cast<int>(b - *a + 1);
    if (count > (1 << 20)) return std::nullopt;
  }
  return count;
}

int LogicalProcessorCount(const SystemFiles& files) {
  if (auto line = files.ReadLine("/sys/devices/system/cpu/online")) {
    if (auto n = CountCpuList(*line); n && *n > 0) return *n;
  }
  // SystemFiles that are not the real ones give 0 here instead of the host's count.
  if (!files.is_real()) return 0;
  long n = sysconf(_SC_NPROCESSORS_CONF);
  return n > 0 ? static_cast<int>(n) : 0;
}

int QueryLogicalProcessorCount() { return LogicalProcessorCount(SystemFiles::Real()); }

namespace {
std::optional<MemoryStatus> MemoryStatusOf(std::string_view meminfo) {
  auto total = MeminfoBytes(meminfo, "MemTotal");
  if (!total) return std::nullopt;
  MemoryStatus st;
  st.total_bytes = *total;
  // Kernels before 3.14 have no MemAvailable; free memory is the nearest figure there.
  auto avail = MeminfoBytes(meminfo, "MemAvailable");
  if (!avail) avail = MeminfoBytes(meminfo, "MemFree");
  st.available_bytes = avail.value_or(0);
  return st;
}
}  // namespace

std::optional<MemoryStatus> ReadMemoryStatus(const SystemFiles& files) {
  auto text = files.Read("/proc/meminfo");
  if (!text) return std::nullopt;
  return MemoryStatusOf(*text);
}

int PhysicalMemoryGb(const SystemFiles& files) {
  const std::string dir = "/sys/devices/system/memory";
  if (auto bs = files.ReadLine(dir + "/block_size_bytes")) {
    if (auto block = ParseUnsigned(*bs, 16); block && *block > 0) {
      uint64_t online = 0;
      for (const auto& name : files.List(dir)) {
        // Only entries named "memory" followed by a digit count, such as "memory12".
        if (!name.starts_with("memory") || name.size() == 6) continue;
        if (!std::isdigit(static_cast<unsigned char>(name[6]))) continue;
        auto state = files.ReadLine(dir + "/" + name + "/state");
        if (state && *state == "online") ++online;
      }
      // 128 online blocks of 0x8000000 bytes give 2^34 >> 30 = 16. The block sum is truncated,
      // while the MemTotal fallback rounds up, so 25,112,285,184 bytes give 24.
      if (online > 0 && online <= UINT64_MAX / *block) return static_cast<int>((online * *block) >> 30);
    }
  }
  if (auto st = ReadMemoryStatus(files); st && st->total_bytes > 0) {
    return static_cast<int>((st->total_bytes + (1ull << 30) - 1) >> 30);
  }
  return 0;
}

int QueryPhysicalMemoryGb() { return PhysicalMemoryGb(SystemFiles::Real()); }

std::string AvailableMemoryText(const SystemFiles& files) {
  auto st = ReadMemoryStatus(files);
  if (!st) return "DEFAULT_VALUE";
  // 8,589,934,592 available bytes give "8192MB".
  return std::to_string(st->available_bytes >> 20) + "MB";
}

std::string QueryAvailableMemoryText() {
  // Asked for every analytics event: /proc/meminfo stays open, and each read from offset 0
  // gives the current figures without opening the file again.
  static const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[16384];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    // A read that fills the whole buffer may be cut short, so it falls back to a fresh full read,
    // as a failed open does.
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
      auto st = MemoryStatusOf(std::string_view(buf, static_cast<size_t>(n)));
      return st ? std::to_string(st->available_bytes >> 20) + "MB" : "DEFAULT_VALUE";
    }
  }
  return AvailableMemoryText(SystemFiles::Real());
}

}  // namespace envinfo
