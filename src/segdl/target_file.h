// The temporary file a download is assembled in ("<target>.segdl"), reached through the
// task's platform::Files. Slices write their bytes at their own offsets; every operation
// holds the file's recursive mutex, so the task thread and a hash or sync may share it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/hash.h"
#include "platform/file.h"

namespace segdl {

class TargetFile {
 public:
  // `files` must outlive the object.
  TargetFile(platform::Files& files, std::string path) : files_(files), path_(std::move(path)) {}
  ~TargetFile() { Close(); }
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  const std::string& path() const { return path_; }

  // Creates the file (and missing folders) with exactly `length` bytes, keeping an existing
  // file's storage, then keeps it open for reading and writing. The blocks are reserved where
  // the file system can: no room fails (ENOSPC) and removes a file this call created. On
  // failure *error holds errno.
  bool Create(int64_t length, int* error);
  // Opens an existing file for reading and writing; on failure *error (when given) holds errno.
  bool Open(int* error = nullptr);
  bool IsOpen() const;
  // Current length of the file on disk; -1 when it cannot be read.
  int64_t Length() const;

  // Writes at `offset`; returns the bytes that reached the file (fewer than `size` when a
  // write failed half-way; 0 when closed, empty or the offset is negative). The reason of
  // the last failed write is last_write_error().
  size_t Write(int64_t offset, const char* data, size_t size);
  int last_write_error() const;
  // Makes the written bytes durable (survive a power loss).
  bool Sync();
  void Close();
  // Closes the file and moves it onto `target`, replacing an existing file, copying when
  // the two lie on different file systems. On failure *error holds errno.
  bool Rename(const std::string& target, int* error);
  // Hash of the whole file as lower-case hexadecimal.
  std::optional<std::string> Hash(base::HashKind kind);

 private:
  platform::Files& files_;
  const std::string path_;
  mutable std::recursive_mutex mu_;
  std::unique_ptr<platform::RandomFile> file_;
  int last_write_error_ = 0;
};

// Hash of the file at `path` read through `files`, as lower-case hexadecimal; nullopt when
// it cannot be read.
std::optional<std::string> HashFile(platform::Files& files, const std::string& path, base::HashKind kind);

// The files a download of `target` keeps beside it until it ends: the bytes being assembled,
// and the index of what of them is on disk.
inline std::string TempPathOf(const std::string& target) { return target + ".segdl"; }
inline std::string IndexPathOf(const std::string& target) { return target + ".efdindex"; }

// For a `target` that is complete (checked by its caller): removes what a download of it
// left beside it (as a download whose index could not be removed at its end does, or an index
// write that could not remove its fresh file), so that none of it is kept for ever. True when
// nothing of it is left.
bool RemoveDownloadLeftovers(platform::Files& files, const std::string& target);

}  // namespace segdl
