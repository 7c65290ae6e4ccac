// Files and folders a process can trust while it runs as root beside other local users:
// folders are checked for owner and mode on the descriptor that was opened, files are made
// with O_EXCL and opened without following links, and what is loaded or executed is used
// from the same descriptor that was checked. Every function is safe from any thread; a
// descriptor belongs to the UniqueFd that holds it. Nothing here throws: failures come back
// as a FileStatus, an invalid descriptor or nullopt.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform {

// Owns one open descriptor (-1: none) and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  void Reset(int fd = -1);
  // Closes the descriptor now; false (errno set) when close reported an error, as a
  // delayed write error of a file can.
  bool Close();

 private:
  int fd_ = -1;
};

// What a file operation came to (the platform's one status type).
using FileStatus = Status;

// Makes `dir` usable as a private folder of this process: every folder from `base`
// (exclusive) down to `dir` is created with mode 0700 when missing, or else opened without
// following links and kept only when it belongs to this process's effective user and grants
// no write to group or others (kRefused otherwise; nothing is changed on a refused folder).
// `base` itself must belong to root or to us and, when others may write to it, carry the
// sticky bit (as /tmp and /var/tmp do). `dir` must lie inside `base`.
// Folders made here get `mode` (0700 unless asked otherwise; a wider mode still grants no
// write to group or others when it is checked).
FileStatus EnsurePrivateDir(const std::filesystem::path& base, const std::filesystem::path& dir, mode_t mode = 0700);
// Opens `dir` with the checks of EnsurePrivateDir, creating nothing: every folder below
// `base` down to `dir` must be there, a real folder of ours closed to write by others.
// An invalid descriptor and `status` otherwise.
UniqueFd OpenPrivateDir(const std::filesystem::path& base, const std::filesystem::path& dir,
                        FileStatus* status = nullptr);
// Opens the regular file `name` of the folder open on `dir_fd` for reading, without following
// a link; kept only when it belongs to this process's user, has a single link and grants no
// write to group or others (kRefused otherwise).
UniqueFd OpenOwnFileAt(int dir_fd, const std::string& name, FileStatus* status = nullptr);

// A folder only its owner may use, for data that outlives the run (the analytics event store):
// made with mode 0700 (missing parents as ordinary folders), or, when it is there already,
// kept only if it is a real folder (not a link) of this process's user, whose mode is then
// narrowed to 0700. kRefused or kIoError leave the folder as it was.
FileStatus EnsureOwnerOnlyDir(const std::filesystem::path& dir);

// A fresh folder "<parent>/<prefix>XXXXXX" of mode 0700 made with mkdtemp; nullopt on failure.
std::optional<std::filesystem::path> MakePrivateTempDir(const std::filesystem::path& parent, std::string_view prefix);

// Opens an existing regular file for reading; a link, folder or device at `path` is refused,
// and with `single_link` so is a file that has other hard links.
UniqueFd OpenRegularNoFollow(const std::filesystem::path& path, FileStatus* status = nullptr, bool single_link = false);
// Creates a new file for writing with O_CREAT|O_EXCL|O_NOFOLLOW; fails when anything exists
// at `path` already.
UniqueFd CreateExclusive(const std::filesystem::path& path, mode_t mode, FileStatus* status = nullptr);
// Opens `path` for appending (or for writing from the start with `truncate`): created with
// O_EXCL when missing; an existing entry is used only when it is a regular file of this
// user with a single link, opened without following links. Truncation happens only after
// those checks.
UniqueFd OpenForAppend(const std::filesystem::path& path, mode_t mode, bool truncate = false,
                       FileStatus* status = nullptr);

// Replaces `file` with `text` (mode `mode`) through a fresh file of a random name beside it
// (made with O_EXCL), synced and renamed into place: DefaultFiles().WriteFileAtomically with
// kSyncFile. Nothing at `file` or beside it is followed or truncated. False with `status` on
// failure (the fresh file is then removed).
bool ReplaceFile(const std::filesystem::path& file, std::string_view text, mode_t mode, FileStatus* status = nullptr);

// Removes the entry at `path` when it is not a folder (a file or a link, which is not
// followed) and belongs to this process's effective user; anything else is left alone.
// True when something was removed.
bool RemoveOwnNonFolder(const std::filesystem::path& path);

// Opens `path` for reading and writing without following a link at it; when nothing is
// there it is created with O_EXCL and `mode` (narrowed by the umask). *created (when given) tells which.
UniqueFd OpenOrCreateNoFollow(const std::filesystem::path& path, mode_t mode, bool* created = nullptr,
                              FileStatus* status = nullptr);

// Size, modification time and inode of a file: enough to tell whether another program
// rewrote or replaced it since it was last seen.
struct FileStamp {
  int64_t size = -1;
  int64_t mtime_ns = 0;
  uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of what `path` names (a link is followed, as stat does); nullopt when absent.
std::optional<FileStamp> StampOf(const std::filesystem::path& path);
// The stamp of the file open on `fd`; nullopt on failure.
std::optional<FileStamp> StampOf(int fd);

// Makes `bytes` the whole content of the file behind `fd`: written from offset 0, then the
// file is cut to their length. False on a failed or short write or a failed cut (the file
// may then hold part of the new bytes).
bool OverwriteAll(int fd, std::string_view bytes);

// The whole content of the file behind `fd` (read from offset 0); nullopt on a read error.
std::optional<std::string> ReadAll(int fd);
// Hands the content of the file behind `fd` (from offset 0, the descriptor's offset is not
// moved) to `block` in order, in pieces of up to 1 MiB. False on a read error or when `block`
// returns false.
bool ReadBlocks(int fd, const std::function<bool(std::string_view)>& block);
// Writes all of `bytes` at the current offset; false on a short or failed write.
bool WriteAll(int fd, std::string_view bytes);
// Sets the permission bits of the file open on `fd` (fchmod), so the change lands on the
// file that was opened and checked, whatever the path names by now.
FileStatus SetFileMode(int fd, mode_t mode);
// True when `fd` is open on a terminal.
bool IsTerminal(int fd);

// The path through which the file open on `fd` can be named again ("/proc/self/fd/N"),
// for dlopen and exec of exactly that file.
std::filesystem::path DescriptorPath(int fd);

// Loads the shared library open on `fd` (RTLD_NOW | RTLD_LOCAL). nullptr and `error` on
// failure; the handle is released with dlclose by the caller.
void* LoadLibraryFromDescriptor(int fd, std::string* error = nullptr);

}  // namespace platform
