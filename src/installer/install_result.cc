/*
 * Turns InstallResult values into names for logs and streams, and keeps a run's outcome in
 * GlobalConfig. RecordRunResult copies the four detail codes and both messages under run_record_mu
 * and stores the code last. RunResult reads only that code back, through its load, and casts it to
 * InstallResult.
 */
#include "installer/install_result.h"

#include <ostream>

#include "installer/global_config.h"

namespace installer {

std::string_view InstallResultName(InstallResult r) {
  switch (r) {
    case InstallResult::kSuccess: return "kSuccess";
    case InstallResult::kUpdateServiceUnreachable: return "kUpdateServiceUnreachable";
    case InstallResult::kDownloadFailed: return "kDownloadFailed";
    case InstallResult::kSetupFailed: return "kSetupFailed";
    case InstallResult::kRegistryWriteFailed: return "kRegistryWriteFailed";
    case InstallResult::kExtractFailed: return "kExtractFailed";
    case InstallResult::kUpdateAnswerUnusable: return "kUpdateAnswerUnusable";
    case InstallResult::kArchiveMd5Mismatch: return "kArchiveMd5Mismatch";
    case InstallResult::kReleaseUnpackerFailed: return "kReleaseUnpackerFailed";
    case InstallResult::kFileMissing: return "kFileMissing";
    case InstallResult::kNeedsRights: return "kNeedsRights";
    case InstallResult::kAnotherInstallerRunning: return "kAnotherInstallerRunning";
    case InstallResult::kStoppedByUser: return "kStoppedByUser";
    case InstallResult::kTaskDidNotEnd: return "kTaskDidNotEnd";
    case InstallResult::kRequestNotSerializable: return "kRequestNotSerializable";
    case InstallResult::kNoFrontEnd: return "kNoFrontEnd";
    case InstallResult::kTempFolderRefused: return "kTempFolderRefused";
    case InstallResult::kDataFolderRefused: return "kDataFolderRefused";
    case InstallResult::kNoDisplay: return "kNoDisplay";
    case InstallResult::kDisplayLost: return "kDisplayLost";
    case InstallResult::kNothingToRepair: return "kNothingToRepair";
    case InstallResult::kRepaired: return "kRepaired";
    case InstallResult::kRepairFailed: return "kRepairFailed";
  }
  // Reached by a value with no case above, such as an integer RunResult cast from a stored code
  // that names no enumerator.
  return "kUnknown";
}

std::ostream& operator<<(std::ostream& os, InstallResult r) {
  // Prints the name and then the number in brackets, so a value with no name still shows as
  // kUnknown with its integer.
  return os << InstallResultName(r) << " (" << ToInt(r) << ")";
}

void RecordRunResult(GlobalConfig& config, const StepResult& result) {
  // Writers of a run record take this lock one at a time, so two records never mix their details
  // and messages.
  std::lock_guard lock(config.run_record_mu);
  config.detail_code_0 = result.details[0];
  config.detail_code_1 = result.details[1];
  config.detail_code_2 = result.details[2];
  config.detail_code_3 = result.details[3];
  config.error_message = result.message;
  config.error_message_1 = result.message_1;
  // Last: a reader that sees the code finds the details that belong to it.
  config.error_code = ToInt(result.code);
}

// Takes no lock, so details read beside this code may already belong to a later record.
InstallResult RunResult(const GlobalConfig& config) { return static_cast<InstallResult>(config.error_code.load()); }

}  // namespace installer
