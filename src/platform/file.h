// What the program does with local files, behind one interface: open a file for reading or
// for writing at offsets, rename, remove, sync, create folders, load a checked library, and,
// built from those, write a whole file atomically and read a whole file. PosixFiles is the
// implementation on the operating system; FilesWrapper forwards every call to another Files,
// so a test can override one operation (fail the third write, one rename) and keep the rest.
//
// A Files object is safe for concurrent use from several threads. A RandomFile is used by one
// thread at a time (callers that share one serialise their calls). Nothing throws; every
// failure is a FileStatus naming the step, the path and the system error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/owned_files.h"

namespace platform {

class CheckedLibrary;

// How far a written file is made durable before the write reports success.
enum class Durability {
  kNoSync,          // handed to the operating system only; lost with a power failure
  kSyncFile,        // the file's content is on the disk
  kSyncFileAndDir,  // the content and the folder entry naming it are on the disk
};

// How RandomFile opens its path. No mode follows a link at the path, and an existing entry
// must be a regular file.
enum class OpenMode {
  kRead,       // an existing file, for reading
  kReadWrite,  // an existing file, for reading and writing
  kCreateNew,  // a new file (O_EXCL), for reading and writing; fails when anything is there
};

// One open file, read and written at explicit offsets. Closed when destroyed (errors of that
// close are lost; call Close() to see them).
class RandomFile {
 public:
  virtual ~RandomFile() = default;
  RandomFile() = default;
  RandomFile(const RandomFile&) = delete;
  RandomFile& operator=(const RandomFile&) = delete;

  virtual const std::filesystem::path& path() const = 0;
  // Writes all of `data` at `offset`. On failure *written (when given) holds the bytes that
  // did reach the file before it (a short write), and the status the reason (ENOSPC, EIO...).
  virtual FileStatus Write(int64_t offset, std::string_view data, size_t* written = nullptr) = 0;
  // Reads up to `size` bytes at `offset` into `buffer`; *got is 0 at the end of the file.
  virtual FileStatus Read(int64_t offset, char* buffer, size_t size, size_t* got) = 0;
  // Sets the length; new bytes read as zeros.
  virtual FileStatus Truncate(int64_t length) = 0;
  // Allocates the blocks of the first `length` bytes, so that no later write in that range
  // can find the disk full. Ok without effect on file systems that cannot reserve.
  virtual FileStatus Reserve(int64_t length) = 0;
  // Current length in bytes, or -1.
  virtual int64_t Size() = 0;
  // Makes everything written so far durable.
  virtual FileStatus Sync() = 0;
  // Closes the file; later calls fail. Reports a delayed write error.
  virtual FileStatus Close() = 0;
};

class Files {
 public:
  Files() = default;
  virtual ~Files() = default;
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // Opens `path` as `mode` says; a kCreateNew file gets exactly `perms`. On failure *file is
  // left empty. The returned file belongs to the caller.
  virtual FileStatus Open(const std::filesystem::path& path, OpenMode mode, std::unique_ptr<RandomFile>* file,
                          mode_t perms = 0644) = 0;
  // Moves `from` onto `to` within one file system, replacing a file at `to` (EXDEV otherwise).
  virtual FileStatus Rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Removes one file (not a folder); kNotFound when nothing is there.
  virtual FileStatus Remove(const std::filesystem::path& path) = 0;
  // Creates `dir` and its missing parents with `perms`; ok when it exists as a folder.
  virtual FileStatus CreateDir(const std::filesystem::path& dir, mode_t perms = 0755) = 0;
  // Removes `path` and, for a folder, everything in it; links inside are removed, never
  // followed. Ok when nothing is there.
  virtual FileStatus RemoveTree(const std::filesystem::path& path) = 0;
  // Makes the entries of folder `dir` (new, renamed and removed names) durable.
  virtual FileStatus SyncDir(const std::filesystem::path& dir) = 0;
  // The length of the regular file at `path` (links are not followed); kNotFound when absent.
  virtual FileStatus FileSize(const std::filesystem::path& path, int64_t* size) = 0;
  // Loads the shared library at `path` into `library` after its checks (CheckedLibrary).
  virtual FileStatus LoadLibrary(const std::filesystem::path& path, CheckedLibrary* library) = 0;
  // Takes `fd`, opened on `path` by one of the checked openers (owned_files.h,
  // desktop_user.h), as a RandomFile of these files, so that what is read and written
  // through it goes the way of every other file here. On failure (an invalid descriptor:
  // kIoError with EBADF) the descriptor is closed and *file left empty.
  virtual FileStatus Adopt(const std::filesystem::path& path, UniqueFd fd, std::unique_ptr<RandomFile>* file) = 0;

  // Replaces `path` with `bytes` (a file of exactly `perms`) through a fresh file of a random
  // name beside it, renamed into place once it holds everything and is as durable as
  // `durability` asks. A failure at any step leaves the old file as it was and removes the
  // fresh one; only a failed folder sync (kSyncFileAndDir) reports an error after the new
  // content is in place. Nothing at `path` or beside it is followed or truncated.
  FileStatus WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes, Durability durability,
                                 mode_t perms = 0644);
  // The whole content of the regular file at `path` (a link is refused).
  FileStatus ReadWholeFile(const std::filesystem::path& path, std::string* bytes);
  // Moves `from` onto `to`, copying through a fresh file beside `to` (then synced and renamed
  // into place) when the two lie on different file systems; `from` is removed afterwards.
  FileStatus MoveFile(const std::filesystem::path& from, const std::filesystem::path& to);
};

// The operating system's files, with the checks of owned_files.h. Has no state of its own.
class PosixFiles : public Files {
 public:
  FileStatus Open(const std::filesystem::path& path, OpenMode mode, std::unique_ptr<RandomFile>* file,
                  mode_t perms = 0644) override;
  FileStatus Rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  FileStatus Remove(const std::filesystem::path& path) override;
  FileStatus CreateDir(const std::filesystem::path& dir, mode_t perms = 0755) override;
  FileStatus RemoveTree(const std::filesystem::path& path) override;
  FileStatus SyncDir(const std::filesystem::path& dir) override;
  FileStatus FileSize(const std::filesystem::path& path, int64_t* size) override;
  FileStatus LoadLibrary(const std::filesystem::path& path, CheckedLibrary* library) override;
  FileStatus Adopt(const std::filesystem::path& path, UniqueFd fd, std::unique_ptr<RandomFile>* file) override;
};

// Seconds since 1970 at which the file at `path` was created, or last modified when its file
// system keeps no creation time; 0 for an empty path, a missing file or a time before 1970.
uint64_t FileCreationTimeSeconds(const std::filesystem::path& path);

// The PosixFiles used where a caller names no Files of its own. It has no state, so sharing
// it between threads and objects is safe; it lives until the end of the process.
Files& DefaultFiles();

// Forwards every operation to `target`, which must outlive the wrapper. Override the calls a
// test wants to change.
class FilesWrapper : public Files {
 public:
  explicit FilesWrapper(Files& target) : target_(target) {}
  Files& target() const { return target_; }

  FileStatus Open(const std::filesystem::path& path, OpenMode mode, std::unique_ptr<RandomFile>* file,
                  mode_t perms = 0644) override {
    return target_.Open(path, mode, file, perms);
  }
  FileStatus Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return target_.Rename(from, to);
  }
  FileStatus Remove(const std::filesystem::path& path) override { return target_.Remove(path); }
  FileStatus CreateDir(const std::filesystem::path& dir, mode_t perms = 0755) override {
    return target_.CreateDir(dir, perms);
  }
  FileStatus RemoveTree(const std::filesystem::path& path) override { return target_.RemoveTree(path); }
  FileStatus SyncDir(const std::filesystem::path& dir) override { return target_.SyncDir(dir); }
  FileStatus FileSize(const std::filesystem::path& path, int64_t* size) override {
    return target_.FileSize(path, size);
  }
  FileStatus LoadLibrary(const std::filesystem::path& path, CheckedLibrary* library) override {
    return target_.LoadLibrary(path, library);
  }
  FileStatus Adopt(const std::filesystem::path& path, UniqueFd fd, std::unique_ptr<RandomFile>* file) override {
    return target_.Adopt(path, std::move(fd), file);
  }

 private:
  Files& target_;
};

}  // namespace platform
