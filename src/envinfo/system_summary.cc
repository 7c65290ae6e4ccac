/*
 * Builds the diagnosis report's rows about the machine and the product in a fixed order, each
 * value from its own reader. The helpers here parse /proc/cpuinfo and format memory and adapter
 * lists. They return an empty string when their source is unreadable, and the row stays in place.
 */
#include "envinfo/system_summary.h"

#include <fmt/format.h>

#include "base/text.h"
#include "envinfo/os_facts.h"
#include "envinfo/performance_mode.h"
#include "envinfo/power_board.h"

namespace envinfo {

std::string CpuModelName(const SystemFiles& files) {
  auto text = files.Read("/proc/cpuinfo", 8 << 20);
  if (!text) return {};
  std::string_view t = *text;
  size_t pos = 0;
  while (pos < t.size()) {
    size_t nl = t.find('\n', pos);
    std::string_view line = t.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? t.size() : nl + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Both key and value are trimmed, so "model name\t: X" matches. Only the first such line
    // counts.
    if (base::Trim(line.substr(0, colon), base::kLineBlanks) == "model name")
      return std::string(base::Trim(line.substr(colon + 1), base::kLineBlanks));
  }
  return {};
}

std::string MemorySummaryText(const MemoryStatus& st) {
  if (st.total_bytes == 0) return {};
  // The total is rounded up and the available amount truncated: a total of 8 GiB plus one byte
  // gives 9, and 3.9 GiB available gives 3.
  uint64_t total_gb = (st.total_bytes + (1ull << 30) - 1) >> 30;
  return fmt::format("{}GB（可用）/ {}GB（总内存）", st.available_bytes >> 30, total_gb);
}

std::string AdapterSummaryText(const std::vector<DisplayAdapterInfo>& adapters) {
  std::string out;
  for (size_t i = 0; i < adapters.size(); ++i) {
    if (i) out += "\n";
    out += adapters[i].description + "(" + adapters[i].driver_date + ")";
  }
  return out;
}

SummaryRows BuildSystemSummary(ProductFacts& facts, const GraphicInfoDetector& graphics) {
  const SystemFiles& sys = SystemFiles::Real();
  return {
      {"操作系统", QueryOsDisplayName()},
      {"CPU型号", CpuModelName(sys)},
      {"主板", QueryBaseBoardProduct()},
      {"内存", MemorySummaryText(ReadMemoryStatus(sys).value_or(MemoryStatus{}))},
      {"显卡型号", AdapterSummaryText(EnumerateDisplayAdapters())},
      {"OpenGL版本", graphics.opengl_version()},
      {"Zebmart版本", facts.ProductVersion()},
      {"Zebmart路径", facts.StoreVersionDir().string()},
      {"性能配置", QueryPerformanceModeText()},
  };
}

}  // namespace envinfo
