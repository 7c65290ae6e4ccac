// The DirectX report parser on arbitrary text: no crash, and every card it returns came
// from a complete card block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "envinfo/dxdiag_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cards = envinfo::ParseDxDiagReport(text);
  for (const auto& c : cards) {
    if (c.driver_date.find(',') != std::string::npos) std::abort();
  }
  return 0;
}
