/*
 * Keeps the temporary file a download is assembled in: it creates the file at full length, reopens
 * it, writes at offsets, syncs, closes, moves it onto the target and hashes it. Every member
 * except Length holds the recursive mutex, so Create, Open and Rename can call Close while already
 * holding it. Write, Sync and the open-handle hash act only after Create or Open succeeded.
 */
#include "segdl/target_file.h"

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/fresh_files.h"

namespace segdl {
namespace fs = std::filesystem;
using platform::FileStatus;
using platform::OpenMode;

namespace {

// Reads from offset 0 in 1 MiB chunks until a read returns 0 bytes: a 2.5 MiB file takes reads of
// 1, 1, 0.5 and 0 MiB. A failed read drops the partial hash and yields nullopt.
std::optional<std::string> HashOpenFile(platform::RandomFile& file, base::HashKind kind) {
  base::Hasher hasher(kind);
  std::vector<char> buffer(1 << 20);
  int64_t offset = 0;
  for (;;) {
    size_t got = 0;
    if (!file.Read(offset, buffer.data(), buffer.size(), &got).ok()) return std::nullopt;
    if (got == 0) return hasher.Hex();
    hasher.Update(buffer.data(), got);
    offset += static_cast<int64_t>(got);
  }
}

}  // namespace

bool TargetFile::Create(int64_t length, int* error) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Close();
  *error = 0;
  const fs::path parent = fs::path(path_).parent_path();
  if (!parent.empty()) files_.CreateDir(parent);
  bool created = true;
  FileStatus s = files_.Open(path_, OpenMode::kCreateNew, &file_);
  // kCreateNew fails with EEXIST on an existing file, which is reopened and kept; created stays
  // false, so a later failure never removes a file this call did not make.
  if (!s.ok() && s.error == EEXIST) {
    created = false;
    s = files_.Open(path_, OpenMode::kReadWrite, &file_);
  }
  if (!s.ok()) {
    *error = s.error ? s.error : EPERM;
    return false;
  }
  // Shared failure path once the file is open: it releases the handle and removes the file only
  // when this call made it.
  auto give_up = [&](const FileStatus& why) {
    *error = why.error ? why.error : EIO;
    file_.reset();
    if (created) files_.Remove(path_);
    return false;
  };
  if (FileStatus t = file_->Truncate(length); !t.ok()) {
    // A file system without ftruncate still grows by a write at the last byte.
    if (length <= 0 || !file_->Write(length - 1, std::string_view("\0", 1)).ok() || file_->Size() != length)
      return give_up(t);
  }
  // Reserve the blocks now: a full disk shows here rather than half-way, and slices then
  // write into allocated space. File systems without the call keep the sparse file.
  if (FileStatus r = file_->Reserve(length); !r.ok()) {
    // No room: a sparse file of that size would only fail later, half-way.
    file_->Truncate(0);
    return give_up(r);
  }
  return true;
}

bool TargetFile::Open(int* error) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Close();
  FileStatus s = files_.Open(path_, OpenMode::kReadWrite, &file_);
  if (error) *error = s.error;
  return s.ok();
}

bool TargetFile::IsOpen() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return file_ != nullptr;
}

// Asks the file system by path, so it works while the file is closed and takes no lock.
int64_t TargetFile::Length() const {
  int64_t size = -1;
  files_.FileSize(path_, &size);
  return size;
}

size_t TargetFile::Write(int64_t offset, const char* data, size_t size) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!file_ || size == 0 || offset < 0) return 0;
  size_t written = 0;
  FileStatus s = file_->Write(offset, std::string_view(data, size), &written);
  // Only failures update last_write_error_; a later successful write leaves the earlier code in
  // place.
  if (!s.ok()) last_write_error_ = s.error ? s.error : EIO;
  return written;
}

int TargetFile::last_write_error() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return last_write_error_;
}

bool TargetFile::Sync() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return file_ && file_->Sync().ok();
}

void TargetFile::Close() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (file_) file_->Close();
  file_.reset();
}

bool TargetFile::Rename(const std::string& target, int* error) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Close();
  FileStatus s = files_.MoveFile(path_, target);
  *error = s.ok() ? 0 : (s.error ? s.error : EIO);
  return s.ok();
}

std::optional<std::string> TargetFile::Hash(base::HashKind kind) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // While open, the hash reads through the same handle under the lock, so no Write interleaves;
  // otherwise the file is opened by path.
  if (file_) return HashOpenFile(*file_, kind);
  return HashFile(files_, path_, kind);
}

bool RemoveDownloadLeftovers(platform::Files& files, const std::string& target) {
  bool clean = true;
  for (const std::string& path : {IndexPathOf(target), TempPathOf(target)}) {
    const platform::FileStatus s = files.Remove(path);
    clean = clean && (s.ok() || s.not_found());
  }
  // RemoveStaleFreshFiles runs even when a remove above failed; the result is true only if both
  // steps succeeded.
  return platform::RemoveStaleFreshFiles(files, IndexPathOf(target)).ok() && clean;
}

std::optional<std::string> HashFile(platform::Files& files, const std::string& path, base::HashKind kind) {
  std::unique_ptr<platform::RandomFile> file;
  if (!files.Open(path, OpenMode::kRead, &file).ok()) return std::nullopt;
  return HashOpenFile(*file, kind);
}

}  // namespace segdl
