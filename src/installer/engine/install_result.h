// The installer's result codes and the value each step of the install engine returns.
// An InstallResult's number is the process exit code and the "error_code" of the analytics
// events, so the numbers never change. A StepResult travels back up the stages to the task,
// which copies it into the run record once, on its own thread (RunRecord::Record); the steps
// themselves never write the run record. Nothing here throws; plain values, no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace installer {

enum class InstallResult : int32_t {
  kSuccess = 0,
  // The update service did not answer on either transport (details 0/1: libcurl status and
  // error; 2/3: fallback status and error).
  kUpdateServiceUnreachable = 1,
  // The single-instance lock could not be made for another reason than a second installer.
  kCannotLock = 1,
  // A component archive could not be downloaded (detail 0: downloader result; 1 and 2: the
  // fallback's error and HTTP status).
  kDownloadFailed = 2,
  // A component's Setup.exe did not start or did not exit with 0 (detail 0: its exit code
  // or the launch error).
  kSetupFailed = 3,
  kRegistryWriteFailed = 4,
  // The extraction plugin failed three times (detail 0: its error code).
  kExtractFailed = 5,
  // The update service's answer is unusable, or there is no component list at all.
  kUpdateAnswerUnusable = 6,
  // An archive's MD5 differs (detail 0: 1 when the file exists; message: URL, message 1:
  // the local MD5).
  kArchiveMd5Mismatch = 7,
  // The extraction plugin could not be written (detail 0: errno; message: its path).
  kReleaseUnpackerFailed = 8,
  // An expected file was still missing after waiting (message: its file name).
  kFileMissing = 9,
  // A run that needs administrator rights and could not get them (EX_NOPERM of sysexits.h).
  kNeedsRights = 77,
  kAnotherInstallerRunning = 101,
  kStoppedByUser = 102,
  // The install thread did not end within 3 s of the front end's exit.
  kTaskDidNotEnd = 103,
  kRequestNotSerializable = 104,
  // A windowed run, whose front end is not in this build: nothing installed.
  kNoFrontEnd = 105,
  // The product's temporary folder (log, unpack plugin) is there but not ours alone: another
  // user made it, or it is a link or open to others. Found before anything is downloaded.
  kTempFolderRefused = 108,
  // A folder of the data folder (archives, unpack folders) is not ours alone: another user
  // made it, or it is a link or open to others (message: the folder and why).
  kDataFolderRefused = 109,
  // A windowed run with no display that takes its window (none set, a server that refuses
  // the cookie, a stale DISPLAY): nothing installed.
  kNoDisplay = 106,
  // The display went away while the window ran: the install was stopped as a close stops it.
  kDisplayLost = 107,
  // --repair 1: every file of the installed product matches its manifest and the install had
  // finished every step; nothing was changed.
  kNothingToRepair = 110,
  // --repair 1: the damaged components (or the missing steps) were installed again.
  kRepaired = 111,
  // --repair 1: the repair did not end well; the log and the analytics events carry the
  // step's own result code.
  kRepairFailed = 112,
};

constexpr int32_t ToInt(InstallResult r) { return static_cast<int32_t>(r); }
// "kExtractFailed"; "kUnknown" for a number that is not a result code. kCannotLock shares
// its number with kUpdateServiceUnreachable and prints as that.
std::string_view InstallResultName(InstallResult r);
// Prints the name and the number ("kExtractFailed (5)"), for logs and test failures.
std::ostream& operator<<(std::ostream& os, InstallResult r);

// What one step of the install engine came to: the result code with the detail codes and
// messages that the failure tables list for it. A success carries nothing else.
struct StepResult {
  InstallResult code = InstallResult::kSuccess;
  std::array<int32_t, 4> details{};  // detail codes 0 to 3
  std::string message;               // error message (URL, path, file name)
  std::string message_1;             // error message 1 (the local MD5)

  bool ok() const { return code == InstallResult::kSuccess; }
  static StepResult Ok() { return {}; }
  static StepResult Fail(InstallResult code, int32_t detail_0 = 0, std::string message = {}) {
    StepResult r;
    r.code = code;
    r.details[0] = detail_0;
    r.message = std::move(message);
    return r;
  }
};

}  // namespace installer
