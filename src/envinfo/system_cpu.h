// The machine's CPU use from /proc/stat: the share of time that all CPUs were busy between
// this process's previous measurement and now (the first measurement counts from boot).
// Safe from any thread; measurements are serialised on one lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "envinfo/system_files.h"

namespace envinfo {

struct CpuTimes {
  uint64_t idle = 0;   // idle + iowait
  uint64_t total = 0;  // every field of the line
};
// The "cpu " line of /proc/stat; nullopt when it is missing or malformed.
std::optional<CpuTimes> ParseSystemCpuTimes(std::string_view proc_stat);

// Busy percent (truncated) between `before` and `after`; -1 when no time passed.
int CpuUsagePercent(const CpuTimes& before, const CpuTimes& after);

// Busy percent since the previous call in this process; -1 when /proc/stat cannot be read.
int QuerySystemCpuUsagePercent(const SystemFiles& files = SystemFiles::Real());

}  // namespace envinfo
