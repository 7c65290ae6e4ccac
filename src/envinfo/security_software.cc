#include "envinfo/security_software.h"

#include "base/reg_helpers.h"

namespace envinfo {

int64_t SecuritySoftwareCode(const std::vector<std::string>& names) {
  static const std::pair<const char*, int64_t> kTable[] = {
      {"Wardelin", 1}, {"360", 10}, {"金山", 100}, {"瑞星", 1000}, {"火绒", 10000}};
  bool seen[std::size(kTable)] = {};
  int64_t code = 0;
  for (const auto& name : names) {
    for (size_t i = 0; i < std::size(kTable); ++i) {
      if (name.find(kTable[i].first) == std::string::npos) continue;
      if (!seen[i]) code += kTable[i].second;
      seen[i] = true;
      break;
    }
  }
  return code;
}

std::vector<std::string> ListSecurityProducts() { return {}; }

int64_t DetectSecuritySoftware() {
  int64_t code = SecuritySoftwareCode(ListSecurityProducts());
  base::reg::WriteNumber(base::reg::kHKLM, base::reg::kProductKey, "SecuritySoftwareType", code);
  return code;
}

}  // namespace envinfo
