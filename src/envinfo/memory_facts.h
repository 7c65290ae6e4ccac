// Processor count and memory of the machine from /proc and /sys. Every function reads its
// source on each call; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "envinfo/system_files.h"

namespace envinfo {

// Number of CPUs in a kernel CPU list ("0-3,6,8-9" → 7); nullopt when malformed.
std::optional<int> CountCpuList(std::string_view list);

// Online CPUs from /sys/devices/system/cpu/online; when that gives nothing, sysconf.
int LogicalProcessorCount(const SystemFiles& files);
int QueryLogicalProcessorCount();

struct MemoryStatus {
  uint64_t total_bytes = 0;      // MemTotal
  uint64_t available_bytes = 0;  // MemAvailable
};
// From /proc/meminfo; nullopt when it cannot be read or has no MemTotal.
std::optional<MemoryStatus> ReadMemoryStatus(const SystemFiles& files);

// Installed memory in GiB: the online memory blocks of /sys/devices/system/memory
// (block_size_bytes × count) shifted right by 30; when those are missing, MemTotal
// rounded up to whole GiB; 0 when neither can be read.
int PhysicalMemoryGb(const SystemFiles& files);
int QueryPhysicalMemoryGb();

// Available bytes shifted right by 20 followed by "MB"; "DEFAULT_VALUE" when unreadable.
std::string AvailableMemoryText(const SystemFiles& files);
std::string QueryAvailableMemoryText();

}  // namespace envinfo
