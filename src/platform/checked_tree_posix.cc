/*
 * Walks and copies files for checked_tree.h. WalkCheckedTree opens "/" and steps through each part
 * of the absolute path with fstatat and openat, checking every folder on the descriptor it opened,
 * then hands the final folder to a Walker or the final file to Walker::File. For each entry, the
 * stat taken by name before opening is compared with fstat of the opened descriptor, so an entry
 * swapped between the two calls is refused. CopyTailToPrivateFile copies the last bytes of an open
 * file into a new 0600 file, skipping holes with SEEK_DATA and SEEK_HOLE.
 */
#include "platform/checked_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/desktop_user.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// O_DIRECTORY makes openat fail on anything but a folder, and O_NOFOLLOW fails on a link.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK: an entry swapped for a FIFO after the check fails the fstat check below
// instead of blocking the open.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool OwnerAccepted(const TreeRules& rules, uid_t uid) {
  return std::find(rules.owners.begin(), rules.owners.end(), uid) != rules.owners.end();
}

// Device plus inode identify a file: equal pairs mean the opened descriptor is the entry fstatat
// saw.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Why a folder may not be used; empty when it may. `above` marks a folder above the walked one,
// which may be writable by all when it is sticky.
std::string FolderFault(const TreeRules& rules, const struct stat& st, bool above) {
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (!OwnerAccepted(rules, st.st_uid)) return fmt::format("a folder of user {}", st.st_uid);
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // Only a folder above the walked one may be writable by others, and then only with the sticky
  // bit, which stops them from renaming or removing entries they do not own.
  if (others_write && !(above && (st.st_mode & S_ISVTX)))
    return fmt::format("a folder others may write to (mode {:o})", st.st_mode & 07777);
  return {};
}

std::string FileFault(const TreeRules& rules, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (!OwnerAccepted(rules, st.st_uid)) return fmt::format("a file of user {}", st.st_uid);
  // A file with a second link also has a name in some folder the walk never checked.
  if (st.st_nlink != 1) return fmt::format("a file with {} links", st.st_nlink);
  return {};
}

// Holds references to the caller's rules and callbacks, so it must not outlive the WalkCheckedTree
// call that made it.
class Walker {
 public:
  Walker(const TreeRules& rules, const TreeVisit& visit, const TreeRefusal& refused)
      : rules_(rules), visit_(visit), refused_(refused) {}

  // Takes the entry `name` of the checked folder `dir`; false once the visit asked to stop.
  bool Entry(int dir, const fs::path& shown, const fs::path& relative, const std::string& name, int depth) {
    struct stat seen{};
    // An entry removed between readdir and this call is skipped without a refusal.
    if (::fstatat(dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return true;  // gone meanwhile
    if (S_ISDIR(seen.st_mode)) {
      // The walked folder's entries have depth 0. With max_depth 1, its subfolders are entered,
      // and folders found inside them (depth 1) are refused.
      if (depth >= rules_.max_depth) {
        Refuse(shown, "deeper than the walk goes");
        return true;
      }
      // A folder the rules do not want is skipped quietly, without a refusal.
      if (rules_.descend && !rules_.descend(relative)) return true;
      UniqueFd sub(::openat(dir, name.c_str(), kDirFlags));
      struct stat st{};
      if (!sub.valid() || ::fstat(sub.get(), &st) != 0 || !SameFile(st, seen)) {
        Refuse(shown, "changed while it was walked");
        return true;
      }
      if (std::string fault = FolderFault(rules_, st, false); !fault.empty()) {
        Refuse(shown, fault);
        return true;
      }
      // sub stays open through the recursion, so nested folders hold one descriptor each, bounded
      // by max_depth.
      return Folder(sub.get(), shown, relative, depth + 1);
    }
    // The name filter runs before the link check, so unwanted links are never reported.
    if (rules_.want && !rules_.want(name)) return true;
    if (S_ISLNK(seen.st_mode)) {
      Refuse(shown, "a link");
      return true;
    }
    return File(dir, shown, relative, name, seen);
  }

  bool File(int dir, const fs::path& shown, const fs::path& relative, const std::string& name, const struct stat& seen) {
    // Checked first on the unopened entry, so a special or foreign file is never opened, and again
    // after opening, since owner or links may change in between.
    if (std::string fault = FileFault(rules_, seen); !fault.empty()) {
      Refuse(shown, fault);
      return true;
    }
    UniqueFd fd(::openat(dir, name.c_str(), kFileFlags));
    struct stat st{};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !SameFile(st, seen)) {
      Refuse(shown, "changed while it was walked");
      return true;
    }
    if (std::string fault = FileFault(rules_, st); !fault.empty()) {
      Refuse(shown, fault);
      return true;
    }
    // fd closes when this call returns, which is why TreeFile::fd is valid only during the visit.
    return visit_(TreeFile{relative, fd.get(), static_cast<int64_t>(st.st_size)});
  }

  // Walks the checked folder open on `dir`.
  bool Folder(int dir, const fs::path& shown, const fs::path& relative, int depth) {
    std::vector<std::string> names;
    {
      // fdopendir takes over the descriptor it gets and closedir closes it, so a copy is used; dir
      // stays open for the openat calls on its entries.
      int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
      // A folder that cannot be listed yields no entries, and the walk goes on.
      if (copy < 0) return true;
      DIR* d = ::fdopendir(copy);
      if (!d) {
        ::close(copy);
        return true;
      }
      while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
      }
      ::closedir(d);
    }
    // Names are read in full and the stream is closed before recursing, and sorting gives a
    // visiting order that does not depend on the folder's layout on disk.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
      if (!Entry(dir, shown / name, relative / name, name, depth)) return false;
    return true;
  }

 private:
  void Refuse(const fs::path& path, const std::string& why) {
    if (refused_) refused_(path, why);
  }
  const TreeRules& rules_;
  const TreeVisit& visit_;
  const TreeRefusal& refused_;
};

FileStatus Refused(const fs::path& path, const std::string& why) {
  return {FileStatus::Code::kRefused, path.string() + ": " + why, EPERM};
}

// Retries short writes and EINTR. A zero-byte write counts as failure, so the loop cannot spin.
bool WriteAllAt(int fd, const char* data, size_t size, off_t at) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

}  // namespace

// The list may repeat a user (running as root, or as the desktop user); OwnerAccepted only
// searches it, so repeats do no harm.
std::vector<uid_t> PersonOwners() { return {0, ::geteuid(), DesktopUserId()}; }

FileStatus WalkCheckedTree(const fs::path& root, const TreeRules& rules, const TreeVisit& visit, const TreeRefusal& refused) {
  // Lexical normalisation drops "." parts and folds "x/.." pairs; any ".." still left is refused
  // in the loop.
  const fs::path path = root.lexically_normal();
  // "/" itself has no file name and is refused.
  if (!path.is_absolute() || !path.has_filename()) return Refused(root, "not an absolute path to an entry");
  UniqueFd dir(::open("/", kDirFlags));
  struct stat st{};
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0) return FileStatus::FromErrno(errno, "cannot open /");
  // "/" is checked as a folder above the walked one, so a sticky "/" would pass.
  if (std::string fault = FolderFault(rules, st, true); !fault.empty()) return Refused("/", fault);
  fs::path shown = "/";
  const fs::path relative = path.relative_path();
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    const std::string name = it->string();
    if (name == "..") return Refused(root, "goes up a folder");
    shown /= name;
    const bool last = std::next(it) == relative.end();
    struct stat seen{};
    // From here on each name is looked up inside the folder descriptor just checked, never by
    // resolving the path text again.
    if (::fstatat(dir.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return FileStatus::FromErrno(errno, "cannot inspect " + shown.string());
    if (last && S_ISREG(seen.st_mode)) {
      Walker walker(rules, visit, refused);
      std::string fault = FileFault(rules, seen);
      if (!fault.empty()) return Refused(shown, fault);
      // The result of the visit is ignored: with a single file there is nothing left to stop.
      walker.File(dir.get(), shown, name, name, seen);
      return {};
    }
    // A link at any step of the path ends the walk.
    if (!S_ISDIR(seen.st_mode)) return Refused(shown, S_ISLNK(seen.st_mode) ? "a link" : "not a folder or a regular file");
    UniqueFd next(::openat(dir.get(), name.c_str(), kDirFlags));
    if (!next.valid() || ::fstat(next.get(), &st) != 0 || !SameFile(st, seen)) return Refused(shown, "changed while it was walked");
    // Folders on the way get the sticky allowance; the final folder, the walked one, does not.
    if (std::string fault = FolderFault(rules, st, !last); !fault.empty()) return Refused(shown, fault);
    dir = std::move(next);
  }
  // Whether the visit stopped early is not reported; refusals below the root went to `refused`, so
  // the status is OK.
  Walker(rules, visit, refused).Folder(dir.get(), shown, {}, 0);
  return {};
}

FileStatus CopyTailToPrivateFile(int from, int64_t limit, const fs::path& to, int64_t* kept) {
  if (kept) *kept = 0;
  struct stat st{};
  if (::fstat(from, &st) != 0) return FileStatus::FromErrno(errno, "cannot inspect the file for " + to.string());
  if (!S_ISREG(st.st_mode)) return {FileStatus::Code::kRefused, "not a regular file for " + to.string(), EINVAL};
  const off_t size = st.st_size;
  // A negative limit counts as 0. With a size of 10000 and a limit of 4096, start is 5904, and
  // bytes 5904..9999 land at offsets 0..4095 of the copy.
  const off_t length = std::min<off_t>(size, std::max<int64_t>(limit, 0));
  const off_t start = size - length;
  // O_EXCL with O_NOFOLLOW fails on any existing entry at `to`, a link included, so the file is
  // always newly made by this call.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return FileStatus::FromErrno(errno, "cannot create " + to.string());
  FileStatus status;
  // The umask may have removed bits from the creation mode; fchmod sets exactly 0600.
  if (::fchmod(out.get(), 0600) != 0) status = FileStatus::FromErrno(errno, "cannot restrict " + to.string());
  const off_t end = start + length;
  off_t at = start;
  off_t written_end = start;  // what the copy holds, holes included
  char buf[1 << 16];
  while (status.ok() && at < end) {
    // Skip a hole: the copy gets one at the same place through the final length.
    off_t data = ::lseek(from, at, SEEK_DATA);
    if (data < 0) {
      // ENXIO means only a hole remains from `at` to the end of the file.
      if (errno == ENXIO) {  // only a hole up to the end of the file
        written_end = end;
        break;
      }
      // On any other error, the rest of the file is read as data.
      data = at;  // no hole support: read everything
    }
    if (data >= end) {
      written_end = end;
      break;
    }
    off_t hole = ::lseek(from, data, SEEK_HOLE);
    // If SEEK_HOLE fails, or gives nothing past `data`, everything up to `end` is read.
    if (hole < 0 || hole <= data) hole = end;
    const off_t stop = std::min(hole, end);
    for (at = data; at < stop;) {
      ssize_t n = ::pread(from, buf, static_cast<size_t>(std::min<off_t>(sizeof buf, stop - at)), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        status = FileStatus::FromErrno(errno, "cannot read the file for " + to.string());
        break;
      }
      if (n == 0) break;  // the file shrank meanwhile
      // Offsets in the copy are shifted by start, so the tail begins at offset 0.
      if (!WriteAllAt(out.get(), buf, static_cast<size_t>(n), at - start)) {
        status = FileStatus::FromErrno(errno ? errno : EIO, "cannot write " + to.string());
        break;
      }
      at += n;
      written_end = at;
    }
    // A source that shrank, or a failed read or write, ends the copy at the bytes already written.
    if (at < stop) break;  // shrank or failed
  }
  // The final length restores any hole after the last data written. If the source shrank, the copy
  // instead stops at the bytes actually read.
  if (status.ok() && ::ftruncate(out.get(), written_end - start) != 0)
    status = FileStatus::FromErrno(errno, "cannot write " + to.string());
  // Errors of delayed writes can surface at close, so a failed close also fails the copy.
  if (!out.Close() && status.ok()) status = FileStatus::FromErrno(errno, "cannot write " + to.string());
  if (!status.ok()) {
    ::unlink(to.c_str());
    return status;
  }
  if (kept) *kept = written_end - start;
  return {};
}

}  // namespace platform
