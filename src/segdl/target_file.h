// The temporary file a download is assembled in ("<target>.segdl"). Slices write their
// bytes at their own offsets; every operation holds the file's recursive mutex, so the task
// thread and a hash or sync may share it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "base/hash.h"

namespace segdl {

class TargetFile {
 public:
  explicit TargetFile(std::string path) : path_(std::move(path)) {}
  ~TargetFile() { Close(); }
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  const std::string& path() const { return path_; }

  // Creates the file (and missing folders) with exactly `length` bytes, keeping an existing
  // file's storage, then opens it for reading and writing. The blocks are reserved where the
  // file system can: no room fails (ENOSPC) and removes a file this call created. On failure
  // *error holds errno.
  bool Create(int64_t length, int* error);
  // Opens an existing file for reading and writing.
  bool Open();
  bool IsOpen() const;
  // Current length of the file on disk; -1 when it cannot be read.
  int64_t Length() const;

  // Writes at `offset` and flushes to the operating system; returns the bytes written
  // (0 when closed, empty, the offset is negative or the seek fails).
  size_t Write(int64_t offset, const char* data, size_t size);
  // Makes the written bytes durable (survive a power loss).
  bool Sync();
  void Close();
  // Closes the file and moves it onto `target`, replacing an existing file, copying when
  // the two lie on different file systems. On failure *error holds errno.
  bool Rename(const std::string& target, int* error);
  // Hash of the whole file as lower-case hexadecimal.
  std::optional<std::string> Hash(base::HashKind kind);

 private:
  const std::string path_;
  mutable std::recursive_mutex mu_;
  FILE* file_ = nullptr;
  int64_t offset_ = 0;
};

}  // namespace segdl
