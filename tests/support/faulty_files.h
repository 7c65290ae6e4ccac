// A Files that makes chosen calls fail, for tests of what a full disk, a failed rename or a
// torn write leaves behind. Every call that no fault matches goes to the wrapped Files.
// Faults can be added and cleared from any thread while the files are in use.
#pragma once

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"

namespace kvtest {

enum class FileOp {
  kOpen, kWrite, kRead, kTruncate, kReserve, kSync, kClose, kRename, kRemove, kCreateDir, kSyncDir, kRemoveTree,
  // In a Fault or a count: every call that may change the disk, that is every one but kRead.
  kAnyChange,
};

// Fails the `nth` call of `op` whose path contains `path_part` ("" for any path; for a
// rename, the source path), with `error`. With `sticky`, that call and every later matching
// one fail, as a disk that stays full does. A write fault with `short_write` stores the first
// half of the bytes before it fails, as a write that ran out of room half-way.
struct Fault {
  FileOp op;
  std::string path_part;
  int nth = 1;
  int error = EIO;
  bool sticky = false;
  bool short_write = false;
};

class FaultyFiles : public platform::FilesWrapper {
 public:
  explicit FaultyFiles(platform::Files& target = platform::DefaultFiles()) : FilesWrapper(target) {}

  void Add(Fault fault);
  // Drops every fault (the disk has room again); the counts stay.
  void Clear();
  // Calls seen of `op` whose path contains `path_part`, and the calls made to fail.
  int Calls(FileOp op, const std::string& path_part = "") const;
  int Failures() const;

  platform::FileStatus Open(const std::filesystem::path& path, platform::OpenMode mode,
                            std::unique_ptr<platform::RandomFile>* file, mode_t perms = 0644) override;
  platform::FileStatus Rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  platform::FileStatus Remove(const std::filesystem::path& path) override;
  platform::FileStatus CreateDir(const std::filesystem::path& dir, mode_t perms = 0755) override;
  platform::FileStatus SyncDir(const std::filesystem::path& dir) override;
  platform::FileStatus RemoveTree(const std::filesystem::path& path) override;
  // Counts and fails as an open of `path`; the adopted file's calls pass the faults too.
  platform::FileStatus Adopt(const std::filesystem::path& path, platform::UniqueFd fd,
                             std::unique_ptr<platform::RandomFile>* file) override;

  // The fault of a call of `op` on `path`, when one applies: records the call either way.
  std::optional<Fault> Check(FileOp op, const std::filesystem::path& path);

 private:
  struct Armed {
    Fault fault;
    int seen = 0;
  };
  mutable std::mutex mu_;
  std::vector<Armed> faults_;
  std::vector<std::pair<FileOp, std::string>> calls_;
  int failures_ = 0;
};

// The status a fault makes a call report.
platform::FileStatus FaultStatus(const Fault& fault, FileOp op, const std::filesystem::path& path);

}  // namespace kvtest
