// The diagnosis package a user sends with a request for help: machine facts, the product's
// and the installer's logs and the last 72 hours of the journal, packed as a 7z archive
// (owner-only, in the product's temporary folder), uploaded to the log service and deleted;
// plus the clipboard text that names the upload. Collection and upload run on a task of the
// process's runner and are best-effort: failures are logged, never returned to the window.
// StartDiagnosis and CopyDiagnosisInfo are meant for the window thread; the other functions
// are safe from any thread (collections of one process are serialised).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace installer {

// At most one collection a minute: starts collection and upload on a background task
// unless one started less than 60 s ago; returns the remote path of the upload either way,
// built from the current time (so a second call within the minute still gets a new one).
std::string StartDiagnosis();
// Builds the working folder (system temporary folder + "KelvaneDiagnosis", 0700), packs it
// into `archive` (0600) with the extraction plugin and removes the folder. True when packed.
bool CollectDiagnosis(const std::filesystem::path& archive);
// Uploads `archive` to the log service under `remote_path`; the archive is deleted after
// the attempt whatever its outcome. False when it is missing or the upload failed.
bool Upload(const std::string& remote_path, const std::filesystem::path& archive);
// Puts "Diagnosis Path: <remote>\nChannel Id: <id>\n<result text>" on the clipboard;
// failures are logged.
void CopyDiagnosisInfo(const std::string& remote_path, const std::string& result_code_text);

// "code-{}-d0-{}-d1-{}-d2-{}-d3-{}" from the run's result and detail codes.
std::string ResultCodeText();
// Names derived from a time stamp (100-ns units since 1970, decimal).
std::string DiagnosisTimeStamp(std::chrono::system_clock::time_point t);
// "kelvane/diagnosis/<%Y/%m/%d local>/<device id>/<stamp>.7z".
std::string DiagnosisRemotePath(std::chrono::system_clock::time_point t, const std::string& device_id);
// The product's temporary folder + "KelvaneDiagnosis-<stamp>.7z".
std::filesystem::path DiagnosisArchivePath(const std::string& stamp);

// Whether a log file of a collected folder is taken: names ending in ".log" or ".xlog", or
// beginning with "logcatd", "tombstone" or "context_menu".
bool IsCollectedLogName(const std::string& name);
// The text of "diagnosis.log" (machine facts, versions, ids, summary, process use).
std::string BuildDiagnosisLog();

// Tests: collections started by StartDiagnosis that have not finished yet, and a way to
// forget the last start time.
int DiagnosisThreadsRunning();
void ResetDiagnosisClockForTest();

}  // namespace installer
