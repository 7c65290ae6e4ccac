/*
 * Turns the names of installed security products into a weighted sum and records it in the
 * registry. QuerySecuritySoftwareType starts one background scan per process, only in the store's
 * executable, and returns whatever value the registry holds. It caches that value once a
 * well-formed one has been read.
 */
#include "envinfo/security_software.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/current.h"
#include "base/reg_helpers.h"
#include "base/task_runner.h"
#include "envinfo/graphic_info_detector.h"
#include "platform/process.h"

namespace envinfo {

// Each table entry adds its weight at most once, and each name stops at the first entry it
// contains. Names matching the first and third entries therefore give 1 + 100 = 101, however often
// they repeat.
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

int64_t QuerySecuritySoftwareType() {
  static std::atomic<int64_t> cache{-1};
  static std::once_flag scan_once;
  int64_t c = cache.load();
  if (c != -1) return c;
  // The running executable does not change while the process runs.
  static const bool is_store = IsStoreExecutable(platform::CurrentExePath().filename().string());
  if (is_store) {
    // On the current owner's runner; none: no scan, the type stays unknown.
    std::call_once(scan_once, [] {
      if (auto* tasks = base::Current<base::TaskRunner>::Get())
        tasks->Start("security software scan", [](std::stop_token) { DetectSecuritySoftware(); });
    });
  }
  // The scan has only just been started, so this read may see an earlier scan's value or none at
  // all. Only a well-formed 8-byte QWORD is cached; anything else returns 0 and is read again on
  // the next call.
  auto v = platform::reg::GetValue(base::reg::kHKLM, base::reg::kProductKey, "SecuritySoftwareType");
  if (v && v->type == platform::kRegQword && v->data.size() == 8) {
    int64_t code = static_cast<int64_t>(*v->AsNumber());
    cache.store(code);
    return code;
  }
  return 0;
}

}  // namespace envinfo
