/*
 * Implements the operating-system Files and its RandomFile over raw descriptors, plus the
 * whole-file helpers every Files gets. Atomic writes and cross-device moves share one pattern:
 * CreateFreshBeside creates a randomly named "<path>.<six chars>.tmp" next to the target with
 * O_EXCL, the bytes go in through RandomFile, and CommitFresh syncs, closes and renames it into
 * place or removes it. The helpers call the virtual Open, Rename and Remove, so a FilesWrapper
 * override reaches them too. RemoveStaleFreshFiles clears fresh files left by a crash, matching
 * only names CreateFreshBeside could have made.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/checked_library.h"
#include "platform/file.h"
#include "platform/fresh_files.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// Builds the kRefused status reading "<path>: <why>", used where no system call failed.
FileStatus Refused(const fs::path& path, std::string_view why) {
  return {FileStatus::Code::kRefused, path.string() + ": " + std::string(why)};
}

// Uses positioned pread/pwrite, so no shared file offset is moved and each call depends only on
// its own offset.
class PosixRandomFile : public RandomFile {
 public:
  PosixRandomFile(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  const fs::path& path() const override { return path_; }

  FileStatus Write(int64_t offset, std::string_view data, size_t* written) override {
    size_t done = 0;
    FileStatus status;
    // pwrite may write less than asked; each pass resumes at offset + done, e.g. 10 bytes at 100
    // with 4 written continue as 6 bytes at 104.
    while (done < data.size()) {
      if (!fd_.valid()) {
        status = Refused(path_, "closed");
        break;
      }
      ssize_t n = ::pwrite(fd_.get(), data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // A zero return would loop forever, so it is reported as EIO; done still counts the bytes
      // already written.
      if (n <= 0) {
        status = FileStatus::FromErrno(n < 0 ? errno : EIO, "write " + path_.string());
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (written) *written = done;
    return status;
  }

  FileStatus Read(int64_t offset, char* buffer, size_t size, size_t* got) override {
    *got = 0;
    if (!fd_.valid()) return Refused(path_, "closed");
    ssize_t n;
    // One pread only: a short count is returned as is, and callers such as ReadWholeFile loop
    // until got is 0.
    do {
      n = ::pread(fd_.get(), buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return FileStatus::FromErrno(errno, "read " + path_.string());
    *got = static_cast<size_t>(n);
    return {};
  }

  FileStatus Truncate(int64_t length) override {
    if (!fd_.valid()) return Refused(path_, "closed");
    if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0)
      return FileStatus::FromErrno(errno, "truncate " + path_.string());
    return {};
  }

  FileStatus Reserve(int64_t length) override {
    if (!fd_.valid()) return Refused(path_, "closed");
    if (length <= 0) return {};
    // posix_fallocate returns its error number instead of setting errno.
    int rc = ::posix_fallocate(fd_.get(), 0, static_cast<off_t>(length));
    // These codes mean the file system cannot reserve, which the interface treats as success.
    if (rc == 0 || rc == EOPNOTSUPP || rc == ENOSYS || rc == EINVAL) return {};
    return FileStatus::FromErrno(rc, "reserve " + path_.string());
  }

  int64_t Size() override {
    struct stat st {};
    // -1 both for a closed file and for an fstat failure.
    if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
  }

  FileStatus Sync() override {
    if (!fd_.valid()) return Refused(path_, "closed");
    if (::fsync(fd_.get()) != 0) return FileStatus::FromErrno(errno, "sync " + path_.string());
    return {};
  }

  FileStatus Close() override {
    // A second Close reports ok.
    if (!fd_.valid()) return {};
    if (!fd_.Close()) return FileStatus::FromErrno(errno, "close " + path_.string());
    return {};
  }

 private:
  const fs::path path_;
  UniqueFd fd_;
};

constexpr char kFreshChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kFreshSuffixLength = 6;
constexpr std::string_view kFreshExtension = ".tmp";

// Six characters drawn from random_device give 36^6, about 2.2 billion, possible names.
std::string RandomSuffix() {
  std::random_device rd;
  // sizeof counts the terminating null, so indices run 0 to 35 over the 36 characters.
  std::uniform_int_distribution<int> pick(0, sizeof kFreshChars - 2);
  std::string s(kFreshSuffixLength, 'x');
  for (char& c : s) c = kFreshChars[pick(rd)];
  return s;
}

// A fresh file "<path>.<random>.tmp" beside `path`.
FileStatus CreateFreshBeside(Files& files, const fs::path& path, mode_t perms, std::unique_ptr<RandomFile>* out) {
  FileStatus s;
  // Only a name clash (EEXIST) draws a new suffix, up to 16 tries; any other error, or the last
  // clash, is returned.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path fresh = path;
    fresh += "." + RandomSuffix() + std::string(kFreshExtension);
    s = files.Open(fresh, OpenMode::kCreateNew, out, perms);
    if (s.ok() || s.error != EEXIST) return s;
  }
  return s;
}

// Ends the writing of a fresh file: made durable (with `sync`) and closed, then renamed onto
// `to` when `written` and every step went well. Otherwise the fresh file is removed.
FileStatus CommitFresh(Files& files, std::unique_ptr<RandomFile> fresh, FileStatus written, bool sync,
                       const fs::path& to) {
  // Copied because the path belongs to the file, which is destroyed below.
  const fs::path name = fresh->path();
  FileStatus s = std::move(written);
  if (s.ok() && sync) s = fresh->Sync();
  // The file is closed even after an earlier failure; a close error, which may carry a delayed
  // write error, counts only when nothing failed before.
  if (FileStatus closed = fresh->Close(); s.ok()) s = closed;
  fresh.reset();
  // Renames only after write, sync and close succeeded, so the target never holds a partial file.
  if (s.ok()) s = files.Rename(name, to);
  // Any failure, the rename's included, removes the fresh file; the removal's own status is not
  // reported.
  if (!s.ok()) files.Remove(name);
  return s;
}

fs::path ParentOf(const fs::path& path) {
  // A bare name such as "a.conf" has an empty parent, which becomes "." so the current folder is
  // synced or listed.
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

FileStatus PosixFiles::Adopt(const fs::path& path, UniqueFd fd, std::unique_ptr<RandomFile>* file) {
  // Cleared first so *file is empty on every failure.
  file->reset();
  if (!fd.valid()) return FileStatus::FromErrno(EBADF, "adopt " + path.string());
  *file = std::make_unique<PosixRandomFile>(path, std::move(fd));
  return FileStatus::Ok();
}

FileStatus PosixFiles::Open(const fs::path& path, OpenMode mode, std::unique_ptr<RandomFile>* file, mode_t perms) {
  file->reset();
  // O_NOFOLLOW makes a link as the last element fail with ELOOP, reported as kRefused below.
  int flags = O_NOFOLLOW | O_CLOEXEC;
  switch (mode) {
    case OpenMode::kRead: flags |= O_RDONLY | O_NONBLOCK; break;
    case OpenMode::kReadWrite: flags |= O_RDWR | O_NONBLOCK; break;
    // O_EXCL fails with EEXIST when anything, even a dangling link, is at the path;
    // CreateFreshBeside retries on that.
    case OpenMode::kCreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
  }
  UniqueFd fd(::open(path.c_str(), flags, perms));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP) return {FileStatus::Code::kRefused, path.string() + ": is a link", err};
    return FileStatus::FromErrno(err, "open " + path.string());
  }
  if (mode == OpenMode::kCreateNew) {
    // Exactly the mode asked for, whatever the umask.
    if (::fchmod(fd.get(), perms) != 0) {
      const int err = errno;
      // Closes the descriptor and unlinks the file this call just created, so a failed chmod
      // leaves nothing behind.
      fd.Reset();
      ::unlink(path.c_str());
      return FileStatus::FromErrno(err, "chmod " + path.string());
    }
  } else {
    // O_NONBLOCK kept a planted FIFO from blocking the open; a file never needs it.
    struct stat st {};
    // open cannot demand a regular file, so a folder, FIFO or device is refused here, after
    // opening.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Refused(path, "not a regular file");
    ::fcntl(fd.get(), F_SETFL, 0);
  }
  *file = std::make_unique<PosixRandomFile>(path, std::move(fd));
  return {};
}

FileStatus PosixFiles::Rename(const fs::path& from, const fs::path& to) {
  // rename replaces an existing target in one step; across file systems it fails with EXDEV, which
  // MoveFile looks for.
  if (::rename(from.c_str(), to.c_str()) != 0)
    return FileStatus::FromErrno(errno, "rename " + from.string() + " to " + to.string());
  return {};
}

FileStatus PosixFiles::Remove(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return FileStatus::FromErrno(errno, "remove " + path.string());
  return {};
}

FileStatus PosixFiles::CreateDir(const fs::path& dir, mode_t perms) {
  if (dir.empty()) return Refused(dir, "empty path");
  struct stat st {};
  // stat follows links, so a link to a folder counts as an existing folder.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? FileStatus{} : Refused(dir, "not a folder");
  // Missing parents come first: "a/b/c" with none present makes "a", then "a/b", then "a/b/c". The
  // comparison stops at a root, whose parent is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (FileStatus s = CreateDir(dir.parent_path(), perms); !s.ok()) return s;
  }
  // EEXIST is tolerated since another process may create the folder between the stat and the
  // mkdir.
  if (::mkdir(dir.c_str(), perms) != 0 && errno != EEXIST) return FileStatus::FromErrno(errno, "mkdir " + dir.string());
  return {};
}

FileStatus PosixFiles::RemoveTree(const fs::path& path) {
  std::error_code ec;
  // remove_all removes links instead of following them and reports no error for an absent path.
  fs::remove_all(path, ec);
  if (ec) return FileStatus::FromErrno(ec.value(), "remove " + path.string());
  return {};
}

FileStatus PosixFiles::SyncDir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return FileStatus::FromErrno(errno, "open folder " + dir.string());
  if (::fsync(fd.get()) != 0) return FileStatus::FromErrno(errno, "sync folder " + dir.string());
  return {};
}

FileStatus PosixFiles::FileSize(const fs::path& path, int64_t* size) {
  *size = -1;
  struct stat st {};
  // lstat, so a link at the path is refused below as not a regular file.
  if (::lstat(path.c_str(), &st) != 0) return FileStatus::FromErrno(errno, "stat " + path.string());
  if (!S_ISREG(st.st_mode)) return Refused(path, "not a regular file");
  *size = static_cast<int64_t>(st.st_size);
  return {};
}

FileStatus PosixFiles::LoadLibrary(const fs::path& path, CheckedLibrary* library) {
  if (!library->Load(path)) return Refused(path, library->error());
  return {};
}

Files& DefaultFiles() {
  // A function-local static, built once on first use with thread-safe initialisation.
  static PosixFiles files;
  return files;
}

FileStatus Files::WriteFileAtomically(const fs::path& path, std::string_view bytes, Durability durability,
                                      mode_t perms) {
  std::unique_ptr<RandomFile> file;
  if (FileStatus s = CreateFreshBeside(*this, path, perms, &file); !s.ok()) return s;
  FileStatus written = file->Write(0, bytes);
  // Sync is asked for both kSyncFile and kSyncFileAndDir.
  if (FileStatus s = CommitFresh(*this, std::move(file), std::move(written), durability != Durability::kNoSync, path);
      !s.ok()) {
    return s;
  }
  // The folder sync follows the rename, so its failure is the one error reported with the new
  // content already in place.
  if (durability == Durability::kSyncFileAndDir) return SyncDir(ParentOf(path));
  return {};
}

FileStatus Files::ReadWholeFile(const fs::path& path, std::string* bytes) {
  bytes->clear();
  std::unique_ptr<RandomFile> file;
  if (FileStatus s = Open(path, OpenMode::kRead, &file); !s.ok()) return s;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    size_t got = 0;
    // Each read starts at bytes->size(): for a 100000-byte file the second read starts at 65536,
    // gets 34464, and a third gets 0.
    if (FileStatus s = file->Read(static_cast<int64_t>(bytes->size()), buffer.data(), buffer.size(), &got); !s.ok()) {
      bytes->clear();
      return s;
    }
    if (got == 0) return {};
    bytes->append(buffer.data(), got);
  }
}

FileStatus Files::MoveFile(const fs::path& from, const fs::path& to) {
  FileStatus s = Rename(from, to);
  // Only EXDEV, a move across file systems, falls back to copying; any other rename result is
  // returned as is.
  if (s.ok() || s.error != EXDEV) return s;
  std::unique_ptr<RandomFile> in;
  if (s = Open(from, OpenMode::kRead, &in); !s.ok()) return s;
  std::unique_ptr<RandomFile> out;
  // The copy gets 0644 whatever the source's mode.
  if (s = CreateFreshBeside(*this, to, 0644, &out); !s.ok()) return s;
  std::vector<char> buffer(1 << 20);
  int64_t offset = 0;
  for (;;) {
    size_t got = 0;
    // Ends on a read error or at got 0; s then holds the error or ok, and CommitFresh removes the
    // copy on error.
    if (s = in->Read(offset, buffer.data(), buffer.size(), &got); !s.ok() || got == 0) break;
    if (s = out->Write(offset, std::string_view(buffer.data(), got)); !s.ok()) break;
    offset += static_cast<int64_t>(got);
  }
  if (s = CommitFresh(*this, std::move(out), std::move(s), /*sync=*/true, to); !s.ok()) return s;
  // The source is removed only after the copy is in place; a failed removal is not reported and
  // leaves both files.
  Remove(from);
  return {};
}

uint64_t FileCreationTimeSeconds(const std::filesystem::path& path) {
  if (path.empty()) return 0;
  struct statx sx {};
  // statx with flags 0 follows a link at the path; stx_mask tells whether the file system supplied
  // a birth time.
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return 0;
  int64_t secs = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
  // Times at or before 1970 read as 0.
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

FileStatus RemoveStaleFreshFiles(Files& files, const fs::path& target) {
  const std::string name = target.filename().string();
  std::error_code ec;
  FileStatus first;
  // A listing error ends the loop without being reported.
  for (fs::directory_iterator it(ParentOf(target), ec), end; !ec && it != end; it.increment(ec)) {
    // For target "a.conf" only 17-character entries such as "a.conf.k3x9q2.tmp" pass the length
    // and affix checks below.
    const std::string entry = it->path().filename().string();
    // "<name>." + six of kFreshChars + ".tmp", and nothing else.
    if (entry.size() != name.size() + 1 + kFreshSuffixLength + kFreshExtension.size() || entry.rfind(name + ".", 0) != 0 ||
        !entry.ends_with(kFreshExtension)) {
      continue;
    }
    const std::string_view suffix = std::string_view(entry).substr(name.size() + 1, kFreshSuffixLength);
    if (suffix.find_first_not_of(kFreshChars) != std::string_view::npos) continue;
    std::error_code kind_ec;
    // is_regular_file follows links while is_symlink does not, so together they skip links, even
    // ones pointing at regular files.
    if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
    // Keeps going after a failure and returns the first; an entry already gone is not counted as
    // one.
    if (FileStatus s = files.Remove(it->path()); !s.ok() && !s.not_found() && first.ok()) first = s;
  }
  return first;
}

}  // namespace platform
