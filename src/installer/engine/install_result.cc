/*
 * Turns an InstallResult into the text of its enumerator's name, for logs and messages. Streams
 * write that name followed by the value's integer in parentheses, so a log line shows both.
 */
#include "installer/engine/install_result.h"

#include <ostream>

namespace installer {

// The returned view points at a string literal, so it stays valid after the call. Each listed
// result maps to the exact spelling of its own enumerator.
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
  // The switch has no default case, so a value matching none of the cases above, such as one cast
  // from an integer, falls through to this name.
  return "kUnknown";
}

// For example, kDownloadFailed prints as "kDownloadFailed (", then the integer ToInt gives, then
// ")".
std::ostream& operator<<(std::ostream& os, InstallResult r) {
  return os << InstallResultName(r) << " (" << ToInt(r) << ")";
}

}  // namespace installer
