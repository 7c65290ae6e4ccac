/*
 * Reads the registry again on each call and turns the stored mode number into its display text.
 */
#include "envinfo/performance_mode.h"

#include "base/reg_helpers.h"
#include "envinfo/product_keys.h"

namespace envinfo {

std::string QueryPerformanceModeText() {
  auto v = platform::reg::GetValue(base::reg::kHKCU, keys::kCommonSettings, "PerformanceMode");
  if (!v || v->type != platform::kRegQword || v->data.size() != 8) return {};
  // The cast keeps the low 32 bits, so 0x100000000 gives "高".
  switch (static_cast<uint32_t>(*v->AsNumber())) {
    case 0: return "高";
    case 1: return "中";
    case 2: return "低";
    case 3: return "自定义";
    default: return {};
  }
}

}  // namespace envinfo
