// The seams through which the install engine reaches the rest of the program: the state
// reports to the SDK host (IPC), the installer events (analytics), the update service and
// the fallback download (network), and the install tips (toasts). Each hook is set once
// during start-up, before the install thread starts, and only read afterwards; an unset
// hook does nothing (or, for the update service, finds no answer). A hook must not throw:
// the engine reports failures as values and catches nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "installer/engine/install_result.h"
#include "net/update_data.h"

namespace installer {

// A state report for the SDK host (message 80001). Lengths are decimal texts, empty when
// not given.
struct StateReport {
  std::string state_name;  // "INIT", "active", "complete", "BeginInstall", "Installing", ...
  double progress = 0;
  std::string completed_length;
  std::string total_length;
};

// The engine's installer events; a completion carries the run's result at that moment.
enum class StageEvent { kDownloadStart, kDownloadComplete, kInstallStart, kInstallComplete };
struct StageEventInfo {
  StageEvent event;
  InstallResult result = InstallResult::kSuccess;  // kStoppedByUser: stopped
};

struct FallbackDownloadResult {
  int http_status = 0;
  int error = 0;  // 0 when the transfer itself went through
};

// The update service's answer, or the failure that left the run without one.
struct UpdateInfoResult {
  std::optional<data::ClientUpdateInfo> info;
  StepResult result;  // not ok exactly when `info` is empty
};

// Sleeps between two attempts of a retry loop; false when the run was stopped meanwhile, and
// then no further attempt is made.
using RetryWait = std::function<bool(std::chrono::milliseconds pause)>;

struct InstallHooks {
  std::function<void(const StateReport&)> state_report;
  std::function<void(const StageEventInfo&)> stage_event;
  // The release's components for this run, or the failure (kStoppedByUser when `wait`
  // answered that the run was stopped).
  std::function<UpdateInfoResult(const RetryWait& wait)> request_update_info;
  // Unpacks `archive` into `directory`; unset: the extraction plugin the install stage released.
  std::function<int(const std::string& archive, const std::string& directory, std::string& message)> extract;
  // Downloads `url` into `path` without the segmented downloader; percent in 0..100.
  std::function<FallbackDownloadResult(const std::string& url, const std::string& path,
                                       const std::function<void(double percent)>& progress)>
      fallback_download;
  // Shows an install tip (title, text).
  std::function<void(const std::string&, const std::string&)> toast;
  // Cached update answers of SDK runs (the OEM table), by channel id: load, store, delete.
  std::function<std::optional<data::ClientUpdateInfo>(uint64_t channel_id)> load_cached_answer;
  std::function<void(uint64_t channel_id, const data::ClientUpdateInfo&)> store_cached_answer;
  std::function<void(uint64_t channel_id)> delete_cached_answer;
  // Counts one install under "zeb" in the OEM counter table.
  std::function<void()> count_install;
  // The IPC query of an SDK-started full installer to a downloader of the same channel.
  std::function<void(uint64_t channel_id)> stop_downloader_query;
  // Each named step of the install and of the run's completion, as it ends ("version-written",
  // "shortcuts", ...): the point where a test may hold the process.
  std::function<void(std::string_view step)> step_done;
};

// Calls the current hooks' step_done, if there are hooks and it is set.
void StepDone(std::string_view step);
// Calls `hooks`' step_done, if it is set.
void StepDone(const InstallHooks& hooks, std::string_view step);

// The hooks of the run, owned by the process object and registered by it as the current ones
// (base::Current) for its lifetime: the stages call them from many places. Aborts when no
// owner registered any.
InstallHooks& Hooks();

}  // namespace installer
