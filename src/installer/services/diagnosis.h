// The diagnosis package a user sends with a request for help: machine facts, the product's
// and the installer's logs and the last 72 hours of the journal, packed as a 7z archive
// (owner-only, in the product's temporary folder), uploaded to the log service and deleted;
// plus the clipboard text that names the upload. Collection and upload run on a task of the
// process's runner and are best-effort: failures are logged, never returned to the window.
// StartDiagnosis and CopyDiagnosisInfo are meant for the window thread; the other functions
// are safe from any thread (collections of one process are serialised).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace installer {

// The diagnosis of one run: when it last started a collection and that start's remote path
// (the one-a-minute rule), the collections still running, and the lock that lets one
// collection at a time use the working folder. The process object owns it and registers it
// as the current one (base::Current); the collections run on its task runner, which it joins
// before this ends. The clock belongs to the window thread's StartDiagnosis; the rest is
// safe from any thread.
struct DiagnosisState {
  std::mutex clock_mu;
  std::optional<std::chrono::steady_clock::time_point> last_start;  // under clock_mu
  std::string last_remote;  // the remote path of the last start that collects, under clock_mu
  std::atomic<int> running{0};
  std::mutex collect_mu;  // one collection at a time: they share the working folder
};

// At most one collection a minute: starts collection and upload on a background task and
// returns the remote path of the upload; within 60 s of such a start returns that start's
// path again. Empty when no package can be made (the temporary folder is refused, the
// process is ending).
std::string StartDiagnosis();
// How much of the logs a package takes. A file longer than `file_bytes` is cut to its last
// bytes; diagnosis.log lists what was cut or left out.
struct DiagnosisLimits {
  int64_t file_bytes = 16 << 20;
  int64_t package_bytes = 64 << 20;
  int files = 2000;
};

// Builds the working folder (system temporary folder + "KelvaneDiagnosis", 0700), packs it
// into `archive` (0600) with the extraction plugin and removes the folder. Log sources are
// read only from folders of root or the person, never through a link, a hard link or a
// special file. A stop ends the collection: the working folder and the archive are removed
// at once, on the stopping thread, even while packing still runs. True when packed; false
// for an empty or relative `archive`.
bool CollectDiagnosis(const std::filesystem::path& archive, std::stop_token stop, const DiagnosisLimits& limits);
bool CollectDiagnosis(const std::filesystem::path& archive);
// Uploads `archive` to the log service under `remote_path`; the archive is deleted after
// the attempt whatever its outcome. False when it is missing or the upload failed.
bool Upload(const std::string& remote_path, const std::filesystem::path& archive);
// Puts "Diagnosis Path: <remote>\nChannel Id: <id>\n<result text>" on the clipboard (without
// the first line for an empty `remote_path`); failures are logged.
void CopyDiagnosisInfo(const std::string& remote_path, const std::string& result_code_text);
// The product's channel from the registry, or the run's channel when the registry has none
// (a failed install removed the product key).
uint64_t DiagnosisChannelId();

// "code-{}-d0-{}-d1-{}-d2-{}-d3-{}" from the run's result and detail codes.
std::string ResultCodeText();
// Names derived from a time stamp (100-ns units since 1970, decimal).
std::string DiagnosisTimeStamp(std::chrono::system_clock::time_point t);
// "kelvane/diagnosis/<%Y/%m/%d local>/<device id>/<stamp>.7z".
std::string DiagnosisRemotePath(std::chrono::system_clock::time_point t, const std::string& device_id);
// The product's temporary folder + "KelvaneDiagnosis-<stamp>.7z"; empty when that folder is
// refused.
std::filesystem::path DiagnosisArchivePath(const std::string& stamp);

// Whether a log file of a collected folder is taken: names ending in ".log" or ".xlog", or
// beginning with "logcatd", "tombstone" or "context_menu".
bool IsCollectedLogName(const std::string& name);
// The text of "diagnosis.log" (machine facts, versions, ids, summary, process use).
std::string BuildDiagnosisLog();

// Collections started by StartDiagnosis that have not finished yet (0 without a current
// DiagnosisState).
int DiagnosisThreadsRunning();

}  // namespace installer
