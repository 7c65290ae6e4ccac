/*
 * Packs every regular file found directly in one folder into a new 7z archive written to a
 * descriptor the caller keeps. The folder is opened once, its names are listed and sorted, and
 * each file is opened relative to that descriptor, checked with fstat and streamed into an entry
 * of the size fstat reported. Each failure ends the loop, yet the archive is still closed and
 * freed; the first error's text goes into the caller's buffer.
 */
#include "kelvane_pack.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// snprintf cuts the text to fit and always ends it with a NUL when size is non-zero. Returning
// `code` lets each caller finish with `return Fail(...)`.
int Fail(int code, char* message, size_t size, const std::string& text) {
  if (message && size) snprintf(message, size, "%s", text.c_str());
  return code;
}

// The library may have no error text to give, so a null string falls back to the caller's wording.
std::string ArchiveError(archive* a, const char* fallback) {
  const char* e = archive_error_string(a);
  return e ? e : fallback;
}

// Names of the folder's entries, sorted so that the same folder packs the same way.
bool ListNames(int dir_fd, std::vector<std::string>& names) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
  // handed over and dir_fd stays open for the openat calls that follow.
  int fd = dup(dir_fd);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  closedir(d);
  // Plain byte-wise string order, independent of the order readdir returns.
  std::sort(names.begin(), names.end());
  return true;
}

// Copies exactly `size` bytes of `fd` (a log may still grow while it is read) into the
// current entry; a file that shrank is padded with zeros so the entry keeps its size.
int CopyData(archive* out, int fd, la_int64_t size, std::string& error) {
  // With a 64 KiB buffer, a 100000-byte file is read as 65536 bytes and then 34464. A short read
  // only lowers `left` by what came back, and the loop asks again.
  char buf[1 << 16];
  la_int64_t left = size;
  while (left > 0) {
    size_t want = left < static_cast<la_int64_t>(sizeof buf) ? static_cast<size_t>(left) : sizeof buf;
    ssize_t got = read(fd, buf, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::string("read failed: ") + strerror(errno);
      return KELVANE_PACK_READ_FAILED;
    }
    if (got == 0) {
      memset(buf, 0, want);
      got = static_cast<ssize_t>(want);
    }
    if (archive_write_data(out, buf, static_cast<size_t>(got)) < 0) {
      error = ArchiveError(out, "cannot write data");
      return KELVANE_PACK_WRITE_FAILED;
    }
    left -= got;
  }
  return KELVANE_PACK_OK;
}

}  // namespace

extern "C" int kelvane_pack_7z(int archive_fd, const char* directory, char* message, size_t message_size) {
  if (archive_fd < 0 || !directory || !*directory) return Fail(KELVANE_PACK_BAD_ARGUMENT, message, message_size, "bad argument");
  int dir_fd = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return Fail(KELVANE_PACK_OPEN_FAILED, message, message_size, std::string("cannot open ") + directory + ": " + strerror(errno));
  std::vector<std::string> names;
  if (!ListNames(dir_fd, names)) {
    close(dir_fd);
    return Fail(KELVANE_PACK_OPEN_FAILED, message, message_size, std::string("cannot list ") + directory);
  }

  archive* out = archive_write_new();
  int result = KELVANE_PACK_OK;
  std::string error;
  if (archive_write_set_format_7zip(out) != ARCHIVE_OK ||
      archive_write_set_format_option(out, "7zip", "compression", "lzma2") < ARCHIVE_WARN ||
      archive_write_open_fd(out, archive_fd) != ARCHIVE_OK) {
    result = KELVANE_PACK_WRITE_FAILED;
    error = ArchiveError(out, "cannot start the archive");
  }
  for (size_t i = 0; result == KELVANE_PACK_OK && i < names.size(); ++i) {
    // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; the S_ISREG check then
    // skips it.
    int fd = openat(dir_fd, names[i].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;  // a link, or a file that went away
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      continue;
    }
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, names[i].c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    // Every entry gets 0644 whatever the file's own mode; only the size and the nanosecond mtime
    // come from fstat.
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, st.st_size);
    archive_entry_set_mtime(entry, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (archive_write_header(out, entry) < ARCHIVE_WARN) {
      result = KELVANE_PACK_WRITE_FAILED;
      error = ArchiveError(out, "cannot write a header");
    } else {
      result = CopyData(out, fd, st.st_size, error);
    }
    archive_entry_free(entry);
    close(fd);
  }
  // Close runs even after a failure, but its error is reported only when nothing failed before, so
  // the message names the first error.
  if (archive_write_close(out) != ARCHIVE_OK && result == KELVANE_PACK_OK) {
    result = KELVANE_PACK_WRITE_FAILED;
    error = ArchiveError(out, "cannot finish the archive");
  }
  archive_write_free(out);
  close(dir_fd);
  if (result != KELVANE_PACK_OK) return Fail(result, message, message_size, error);
  // On success the caller's buffer holds an empty string, not text left over from an earlier call.
  if (message && message_size) message[0] = '\0';
  return KELVANE_PACK_OK;
}
