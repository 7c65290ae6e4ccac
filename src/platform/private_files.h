// Owner-only folders and files for data that other local users must not read or plant
// (the diagnosis package): folders made 0700 and files 0600, both checked for owner and
// mode on the descriptor; files created exclusively and opened without following links.
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "platform/owned_files.h"  // FileStatus

namespace platform {


// Makes `dir` a fresh, empty folder of this user with mode 0700. A folder of this user that
// is already there is removed with everything in it first (up to 10 attempts while removal
// fails). Anything else at that path (a link, a file, another user's folder) is left alone
// and the call fails with EEXIST.
FileStatus MakeFreshPrivateDir(const std::filesystem::path& dir);

// Makes a new folder of this user with mode 0700 named `prefix` followed by six random
// characters, and stores its path in *made.
FileStatus MakeUniquePrivateDir(const std::filesystem::path& prefix, std::filesystem::path* made);

// Removes a folder tree without following links in it. Missing is fine.
FileStatus RemoveTree(const std::filesystem::path& dir);

// Creates a new file with mode 0600 (never an existing one, never through a link) and
// returns its descriptor (close-on-exec; the caller closes it), or -1 with *status set.
int CreatePrivateFile(const std::filesystem::path& path, FileStatus* status);

// Copies the regular file `from` (not through a link) into a new private file `to`; fails
// with EEXIST when `to` exists, and leaves no partial `to` behind on failure.
FileStatus CopyToPrivateFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
