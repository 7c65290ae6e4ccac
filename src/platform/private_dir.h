// Folders that only their owner may use: made with mode 0700, or, when one is already
// there, accepted only if it is a real folder (not a link) of this process's user, whose
// mode is then narrowed to 0700. Missing parents are created as ordinary folders.
// Thread-safe; keeps no state. A refused or failed folder is left as it was.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

struct PrivateDirResult {
  bool ok = false;
  std::string error;  // why the folder was refused or could not be made
};

PrivateDirResult EnsurePrivateDir(const std::filesystem::path& dir);

}  // namespace platform
