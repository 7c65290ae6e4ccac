/*
 * Wraps a file system so that tests can make chosen operations fail. Every operation, and every
 * call on a file opened through Open or Adopt (wrapped in FaultyFile), first goes through Check.
 * Check records the call and advances the counters of the matching armed faults; the nth matching
 * call, or with sticky also every later one, fails with the fault's errno instead of reaching
 * target(). Calls and Failures report afterwards what was attempted and how many failures were
 * injected. All state is guarded by mu_, and each method takes the lock for one call only.
 */
#include "support/faulty_files.h"

namespace kvtest {
namespace fs = std::filesystem;
using platform::FileStatus;

namespace {

// The operation's word in injected error messages.
const char* OpName(FileOp op) {
  switch (op) {
    case FileOp::kOpen: return "open";
    case FileOp::kWrite: return "write";
    case FileOp::kRead: return "read";
    case FileOp::kTruncate: return "truncate";
    case FileOp::kReserve: return "reserve";
    case FileOp::kSync: return "sync";
    case FileOp::kClose: return "close";
    case FileOp::kRename: return "rename";
    case FileOp::kRemove: return "remove";
    case FileOp::kCreateDir: return "mkdir";
    case FileOp::kSyncDir: return "sync folder";
    case FileOp::kRemoveTree: return "remove tree";
    case FileOp::kAnyChange: return "change";
  }
  return "?";
}

// A file whose calls pass the owner's faults first.
class FaultyFile : public platform::RandomFile {
 public:
  // owner_ is a reference, so the FaultyFiles must outlive every file it has opened.
  FaultyFile(FaultyFiles& owner, std::unique_ptr<platform::RandomFile> inner)
      : owner_(owner), inner_(std::move(inner)) {}

  const fs::path& path() const override { return inner_->path(); }

  FileStatus Write(int64_t offset, std::string_view data, size_t* written) override {
    if (std::optional<Fault> f = owner_.Check(FileOp::kWrite, path())) {
      size_t stored = 0;
      // A short write stores the first half before failing, e.g. 10 bytes store 5, which are
      // reported in *written; writes of 0 or 1 bytes store nothing.
      if (f->short_write && data.size() > 1) inner_->Write(offset, data.substr(0, data.size() / 2), &stored);
      if (written) *written = stored;
      return FaultStatus(*f, FileOp::kWrite, path());
    }
    return inner_->Write(offset, data, written);
  }
  FileStatus Read(int64_t offset, char* buffer, size_t size, size_t* got) override {
    *got = 0;
    if (std::optional<Fault> f = owner_.Check(FileOp::kRead, path())) return FaultStatus(*f, FileOp::kRead, path());
    return inner_->Read(offset, buffer, size, got);
  }
  FileStatus Truncate(int64_t length) override {
    if (std::optional<Fault> f = owner_.Check(FileOp::kTruncate, path())) return FaultStatus(*f, FileOp::kTruncate, path());
    return inner_->Truncate(length);
  }
  FileStatus Reserve(int64_t length) override {
    if (std::optional<Fault> f = owner_.Check(FileOp::kReserve, path())) return FaultStatus(*f, FileOp::kReserve, path());
    return inner_->Reserve(length);
  }
  // Size is never checked, so no fault can make it fail.
  int64_t Size() override { return inner_->Size(); }
  FileStatus Sync() override {
    if (std::optional<Fault> f = owner_.Check(FileOp::kSync, path())) return FaultStatus(*f, FileOp::kSync, path());
    return inner_->Sync();
  }
  FileStatus Close() override {
    // The real close happens first, so the file is closed even when a fault is reported; the
    // fault's status then replaces the real one.
    FileStatus closed = inner_->Close();
    if (std::optional<Fault> f = owner_.Check(FileOp::kClose, path())) return FaultStatus(*f, FileOp::kClose, path());
    return closed;
  }

 private:
  FaultyFiles& owner_;
  std::unique_ptr<platform::RandomFile> inner_;
};

}  // namespace

FileStatus FaultStatus(const Fault& fault, FileOp op, const fs::path& path) {
  // Gives messages such as "write <path> (injected)", with the fault's errno as the error.
  return FileStatus::FromErrno(fault.error, std::string(OpName(op)) + " " + path.string() + " (injected)");
}

void FaultyFiles::Add(Fault fault) {
  std::lock_guard lk(mu_);
  // The fault's match counter starts at 0.
  faults_.push_back({std::move(fault), 0});
}

void FaultyFiles::Clear() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

namespace {
// kAnyChange matches every operation except read, including open, sync and close.
bool Matches(FileOp wanted, FileOp op) { return wanted == op || (wanted == FileOp::kAnyChange && op != FileOp::kRead); }
}  // namespace

int FaultyFiles::Calls(FileOp op, const std::string& path_part) const {
  std::lock_guard lk(mu_);
  int n = 0;
  // Counts every recorded call of that kind whose path contains path_part, failed ones included;
  // an empty path_part matches every path.
  for (const auto& [o, p] : calls_) n += Matches(op, o) && p.find(path_part) != std::string::npos;
  return n;
}

int FaultyFiles::Failures() const {
  std::lock_guard lk(mu_);
  return failures_;
}

std::optional<Fault> FaultyFiles::Check(FileOp op, const fs::path& path) {
  std::lock_guard lk(mu_);
  const std::string p = path.string();
  // Each call is recorded before matching, whether or not it fails.
  calls_.emplace_back(op, p);
  // Faults are tried in the order they were added; the first that fires returns, so faults after
  // it do not count this call.
  for (Armed& a : faults_) {
    if (!Matches(a.fault.op, op) || p.find(a.fault.path_part) == std::string::npos) continue;
    ++a.seen;
    // nth counts from 1: with nth = 2, the second matching call fails, and with sticky the third,
    // fourth and later ones fail too; with nth = 0 only a sticky fault fires, and then on every
    // call.
    if (a.seen == a.fault.nth || (a.fault.sticky && a.seen > a.fault.nth)) {
      ++failures_;
      return a.fault;
    }
  }
  return std::nullopt;
}

FileStatus FaultyFiles::Open(const fs::path& path, platform::OpenMode mode, std::unique_ptr<platform::RandomFile>* file,
                             mode_t perms) {
  // Emptied first, so *file is empty after any failure.
  file->reset();
  if (std::optional<Fault> f = Check(FileOp::kOpen, path)) return FaultStatus(*f, FileOp::kOpen, path);
  std::unique_ptr<platform::RandomFile> inner;
  FileStatus s = target().Open(path, mode, &inner, perms);
  // Only a successful open is wrapped, so that later calls on the file are checked as well.
  if (s.ok()) *file = std::make_unique<FaultyFile>(*this, std::move(inner));
  return s;
}

FileStatus FaultyFiles::Adopt(const fs::path& path, platform::UniqueFd fd, std::unique_ptr<platform::RandomFile>* file) {
  file->reset();
  // Adopting a descriptor is checked as an open.
  if (std::optional<Fault> f = Check(FileOp::kOpen, path)) return FaultStatus(*f, FileOp::kOpen, path);
  std::unique_ptr<platform::RandomFile> inner;
  FileStatus s = target().Adopt(path, std::move(fd), &inner);
  if (s.ok()) *file = std::make_unique<FaultyFile>(*this, std::move(inner));
  return s;
}

FileStatus FaultyFiles::Rename(const fs::path& from, const fs::path& to) {
  // Faults match on the source path only.
  if (std::optional<Fault> f = Check(FileOp::kRename, from)) return FaultStatus(*f, FileOp::kRename, from);
  return target().Rename(from, to);
}

FileStatus FaultyFiles::Remove(const fs::path& path) {
  if (std::optional<Fault> f = Check(FileOp::kRemove, path)) return FaultStatus(*f, FileOp::kRemove, path);
  return target().Remove(path);
}

FileStatus FaultyFiles::CreateDir(const fs::path& dir, mode_t perms) {
  if (std::optional<Fault> f = Check(FileOp::kCreateDir, dir)) return FaultStatus(*f, FileOp::kCreateDir, dir);
  return target().CreateDir(dir, perms);
}

FileStatus FaultyFiles::RemoveTree(const fs::path& path) {
  if (std::optional<Fault> f = Check(FileOp::kRemoveTree, path)) return FaultStatus(*f, FileOp::kRemoveTree, path);
  return target().RemoveTree(path);
}

FileStatus FaultyFiles::SyncDir(const fs::path& dir) {
  if (std::optional<Fault> f = Check(FileOp::kSyncDir, dir)) return FaultStatus(*f, FileOp::kSyncDir, dir);
  return target().SyncDir(dir);
}

}  // namespace kvtest
