// Reading files out of folders that other local users may share (/var/tmp, a person's home)
// without following anything they could plant or swap: a path is opened from "/" one step at a
// time with openat and O_NOFOLLOW, every folder is checked on the descriptor it was opened as
// before the next step, and a file is read from the descriptor that was checked. Stateless;
// safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/owned_files.h"  // FileStatus

namespace platform {

struct TreeRules {
  // Every folder on the way and every file taken must belong to one of these users.
  std::vector<uid_t> owners;
  // Folders below the walked one deeper than this are left out.
  int max_depth = 16;
  // Whether a folder (relative to the walked one) is entered; empty: every folder.
  std::function<bool(const std::filesystem::path& relative)> descend;
  // Whether a file of this name is wanted; empty: every file. Unwanted files are not opened
  // and not reported.
  std::function<bool(const std::string& name)> want;
};

// A file the walk accepted: a regular file of an accepted owner with a single link, open for
// reading on `fd` (owned by the walk; valid during the visit only).
struct TreeFile {
  std::filesystem::path relative;  // from the walked folder; the name alone for a single file
  int fd = -1;
  int64_t size = 0;
};

// Returns false to end the walk early.
using TreeVisit = std::function<bool(const TreeFile& file)>;
// An entry that was left out (a link, a special file, a hard link, a foreign owner, a
// folder others may write to, a folder swapped during the walk) and why.
using TreeRefusal = std::function<void(const std::filesystem::path& path, const std::string& why)>;

// The owners whose folders and files hold the person's own data: root, this process's user
// and the desktop user.
std::vector<uid_t> PersonOwners();

// Walks `root` (absolute): a folder is walked at any depth, a regular file is taken alone.
// The folders above `root` must belong to an accepted owner and grant no write to group or
// others unless they carry the sticky bit (as /tmp does); `root` and the folders below it
// must grant no write to group or others at all. kNotFound when `root` is missing, kRefused
// when it (or a folder above it) fails the checks; refusals below it go to `refused` and the
// walk goes on.
FileStatus WalkCheckedTree(const std::filesystem::path& root, const TreeRules& rules, const TreeVisit& visit,
                           const TreeRefusal& refused);

// Copies at most `limit` bytes of the regular file open on `from` (its last bytes when it is
// longer) into the new private file `to` (0600, O_EXCL, never through a link). Holes of the
// source stay holes in the copy. *kept gets the number of bytes the copy holds; no partial
// `to` is left behind on failure.
FileStatus CopyTailToPrivateFile(int from, int64_t limit, const std::filesystem::path& to, int64_t* kept);

}  // namespace platform
