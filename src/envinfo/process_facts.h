// Facts about running processes from /proc: whether a program runs, the CPU share and the
// private memory of a process, and the hidden command runner. Safe from any thread;
// ProcessCpuMeter serialises its callers (see there).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "envinfo/system_files.h"

namespace envinfo {

// utime + stime (clock ticks) from the text of /proc/<pid>/stat; nullopt when malformed.
// The command name may hold blanks and parentheses: fields are counted after the last ')'.
std::optional<uint64_t> ParseProcStatCpuTicks(std::string_view stat);
// Sum of every field of the "cpu " line of /proc/stat (clock ticks of all CPUs).
std::optional<uint64_t> ParseSystemCpuTicks(std::string_view proc_stat);

// Committed private memory in bytes from the text of /proc/<pid>/maps: private mappings
// that are not inaccessible reservations, counted when anonymous (heap, stack, anonymous
// memory) or when file-backed and writable (the data sections of loaded code); shared
// mappings and the kernel's [vdso]/[vvar]/[vsyscall] pages do not count.
uint64_t PrivateBytesFromMaps(std::string_view maps);

// Pids whose executable file name equals `exe_name` without regard to ASCII case
// (/proc/<pid>/exe, else the first argument of the command line).
std::vector<pid_t> FindProcessesByNameIgnoreCase(const SystemFiles& files, std::string_view exe_name);
bool IsProcessRunning(std::string_view exe_name);

class CpuSampler;

// The CPU shares of processes, measured between samples the meter keeps. Owned by the
// code that measures (a plain member or local; it starts no thread), so its samples live
// exactly as long as their user. Safe from any thread: callers are serialised on the
// meter's mutex across the waits.
class ProcessCpuMeter {
 public:
  ProcessCpuMeter();
  ~ProcessCpuMeter();
  ProcessCpuMeter(const ProcessCpuMeter&) = delete;
  ProcessCpuMeter& operator=(const ProcessCpuMeter&) = delete;

  // Share of all CPUs' time that process `pid` used between two samples, in percent
  // (truncated); -1 for pid 0 or a process that cannot be read. A sampler per pid keeps the
  // last times; a sample is taken when more than 250 ms passed since the last one. Up to
  // three samples with 250 ms sleeps after each that gives -1 (so a new process, or one that
  // cannot be read, answers after about 500 to 750 ms).
  int Percent(pid_t pid);

 private:
  std::mutex mu_;
  std::map<pid_t, std::unique_ptr<CpuSampler>> samplers_;
};

// Committed private memory of `pid` in KiB (bytes >> 10); 0 when unreadable.
int64_t QueryProcessPrivateMemoryKb(pid_t pid);

// Runs a program with its arguments (no shell), collecting standard output and standard
// error together. Empty when it cannot start; gives up (killing the program) after
// `timeout` and returns what it had read.
std::string RunHiddenCommand(const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace envinfo
