/*
 * Measures overall CPU use by parsing the aggregate "cpu " line of /proc/stat into idle and total
 * tick counts. Each reading is compared with the previous one, which a process-wide static keeps
 * under a mutex.
 */
#include "envinfo/system_cpu.h"

#include <charconv>
#include <mutex>
#include <vector>

namespace envinfo {

std::optional<CpuTimes> ParseSystemCpuTimes(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && text.substr(start, 4) != "cpu ") {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return std::nullopt;
    start = nl + 1;
  }
  if (start >= text.size()) return std::nullopt;
  size_t end = text.find('\n', start);
  std::string_view line = text.substr(start + 4, end == std::string_view::npos ? std::string_view::npos : end - start - 4);
  std::vector<uint64_t> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    uint64_t v = 0;
    auto r = std::from_chars(line.data() + i, line.data() + line.size(), v);
    if (r.ec != std::errc()) return std::nullopt;
    fields.push_back(v);
    i = static_cast<size_t>(r.ptr - line.data());
  }
  if (fields.size() < 4) return std::nullopt;
  CpuTimes t;
  // Fields 3 and 4 are idle and iowait. iowait is optional, so a line with exactly four fields
  // still parses.
  t.idle = fields[3] + (fields.size() > 4 ? fields[4] : 0);
  for (uint64_t f : fields) t.total += f;
  return t;
}

// Before: 1000 total and 800 idle; after: 1200 and 850. That is 200 ticks with 50 idle, so 150 *
// 100 / 200 = 75.
int CpuUsagePercent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total || after.idle < before.idle) return -1;
  uint64_t total = after.total - before.total;
  uint64_t idle = after.idle - before.idle;
  if (idle > total) return -1;
  return static_cast<int>((total - idle) * 100 / total);
}

int QuerySystemCpuUsagePercent(const SystemFiles& files) {
  // Plain values with trivial destructors: callers on detached threads may run at exit.
  static std::mutex mu;
  static CpuTimes previous;
  auto text = files.Read("/proc/stat");
  std::optional<CpuTimes> now = text ? ParseSystemCpuTimes(*text) : std::nullopt;
  // A failed read leaves previous untouched, so the next successful call measures from the last
  // good reading.
  if (!now) return -1;
  std::lock_guard lock(mu);
  int percent = CpuUsagePercent(previous, *now);
  previous = *now;
  return percent;
}

}  // namespace envinfo
