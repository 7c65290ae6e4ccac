#include "segdl/target_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace segdl {
namespace fs = std::filesystem;

bool TargetFile::Create(int64_t length, int* error) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Close();
  *error = 0;
  std::error_code ec;
  fs::path parent = fs::path(path_).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  bool sized = false;
  bool created = false;
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    created = true;
  } else if (errno == EEXIST) {
    fd = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd >= 0) {
    sized = ::ftruncate(fd, static_cast<off_t>(length)) == 0;
    if (!sized) *error = errno;
    // Reserve the blocks now: a full disk shows here rather than half-way, and slices then
    // write into allocated space. File systems without the call keep the sparse file.
    if (sized && length > 0) {
      int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(length));
      if (rc != 0 && rc != EOPNOTSUPP && rc != ENOSYS && rc != EINVAL) {
        // No room: a sparse file of that size would only fail later, half-way.
        ::ftruncate(fd, 0);
        ::close(fd);
        if (created) ::unlink(path_.c_str());
        *error = rc;
        return false;
      }
    }
    ::close(fd);
  } else {
    *error = errno;
  }
  if (!sized) {
    // Never through a link planted at the path.
    int wfd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE* f = wfd >= 0 ? ::fdopen(wfd, "w+") : nullptr;
    if (!f && wfd >= 0) ::close(wfd);
    if (!f) {
      *error = errno;
      return false;
    }
    bool ok = true;
    if (length > 0) {
      ok = fseeko(f, static_cast<off_t>(length - 1), SEEK_SET) == 0 && std::fputc(0, f) != EOF;
    }
    ok = std::fclose(f) == 0 && ok;
    if (!ok || Length() != length) {
      if (*error == 0) *error = errno ? errno : EIO;
      if (created) ::unlink(path_.c_str());
      return false;
    }
  }
  if (!Open()) {
    *error = errno;
    return false;
  }
  *error = 0;
  return true;
}

bool TargetFile::Open() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Close();
  int fd = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  file_ = fd >= 0 ? ::fdopen(fd, "r+") : nullptr;
  if (!file_ && fd >= 0) ::close(fd);
  offset_ = 0;
  return file_ != nullptr;
}

bool TargetFile::IsOpen() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return file_ != nullptr;
}

int64_t TargetFile::Length() const {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

size_t TargetFile::Write(int64_t offset, const char* data, size_t size) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!file_ || size == 0 || offset < 0) return 0;
  if (offset != offset_) {
    if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return 0;
    offset_ = offset;
  }
  size_t written = std::fwrite(data, 1, size, file_);
  if (std::fflush(file_) != 0) {
    // What stdio could not hand over is not on disk; the stream position is unknown now.
    offset_ = -1;
    return 0;
  }
  offset_ += static_cast<int64_t>(written);
  return written;
}

bool TargetFile::Sync() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!file_) return false;
  return std::fflush(file_) == 0 && ::fdatasync(fileno(file_)) == 0;
}

void TargetFile::Close() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (file_) {
    std::fflush(file_);
    std::fclose(file_);
    file_ = nullptr;
  }
  offset_ = 0;
}

bool TargetFile::Rename(const std::string& target, int* error) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Close();
  *error = 0;
  if (::rename(path_.c_str(), target.c_str()) == 0) return true;
  *error = errno;
  if (*error != EXDEV) return false;
  std::error_code ec;
  fs::copy_file(path_, target, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    *error = ec.value();
    return false;
  }
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  fs::remove(path_, ec);
  *error = 0;
  return true;
}

std::optional<std::string> TargetFile::Hash(base::HashKind kind) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (file_) std::fflush(file_);
  return base::HashFileHex(kind, path_);
}

}  // namespace segdl
