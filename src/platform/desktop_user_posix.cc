/*
 * Works out who the person behind this process is and where their files live, and lets root touch
 * those files as that person, one thread at a time. DesktopUserId and DesktopGroupId read the sudo
 * and pkexec variables only when the effective user is root. CurrentDesktopUser adds the name,
 * home and groups from the password database. AsDesktopUser swaps the calling thread's fsuid,
 * fsgid and supplementary groups and restores them when destroyed. Each file helper wraps its
 * access in one, after EnsureSandboxHome has made any missing sandbox home as root.
 */
#include "platform/desktop_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/owned_files.h"
#include "platform/sandbox.h"

namespace platform {
namespace fs = std::filesystem;

namespace {
// Accepts only a whole decimal number. Empty text, trailing characters, strtoul overflow and
// values above 0xFFFFFFFE are refused; the last rule keeps out (uid_t)-1, which the fs-id calls
// below treat as a query.
bool ParseId(const char* text, unsigned long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFEul) return false;
  *out = v;
  return true;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Only an absolute value counts. A relative or empty variable gives an empty path, which callers
// treat as unset.
fs::path AbsoluteEnv(const char* name) {
  std::string v = Env(name);
  return !v.empty() && v[0] == '/' ? fs::path(v) : fs::path();
}

// The thread's own credentials. glibc's set*id wrappers change every thread of the process;
// the raw system calls change only the caller's, which is what a scoped identity needs.
long SetFsUid(uid_t uid) { return ::syscall(SYS_setfsuid, uid); }
long SetFsGid(gid_t gid) { return ::syscall(SYS_setfsgid, gid); }
long SetThreadGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}
constexpr uid_t kQueryId = static_cast<uid_t>(-1);  // an invalid id: changes nothing, returns the current one

// A missing sandboxed home is made by root as the system makes homes: owned by the user.
// The sandbox's /home belongs to whoever made the sandbox, not to the user, so nothing on
// this path can be swapped by them.
Status EnsureSandboxHome(const DesktopUser& user) {
  if (SandboxRoot().empty() || !user.acting_for_other) return Status::Ok();
  std::error_code ec;
  // symlink_status does not follow a link, so a link in the home's place is not taken for an
  // existing home. mkdirat then fails with EEXIST, and the O_NOFOLLOW open below refuses the link.
  if (fs::is_directory(fs::symlink_status(user.home, ec))) return Status::Ok();
  const fs::path parent = user.home.parent_path();
  fs::create_directories(parent, ec);
  if (ec) return Status::FromErrno(ec.value(), "create " + parent.string());
  // Working relative to an open descriptor of the parent keeps the create, open and chown on one
  // directory even if the path is changed meanwhile.
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Status::FromErrno(errno, "open " + parent.string());
  const std::string leaf = user.home.filename().string();
  if (::mkdirat(dir.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST)
    return Status::FromErrno(errno, "create " + user.home.string());
  UniqueFd home(::openat(dir.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!home.valid()) return Status::FromErrno(errno, "open " + user.home.string());
  // The owner is set through the descriptor, so it lands on the directory just opened, whether
  // this call made it or it already existed.
  if (::fchown(home.get(), user.uid, user.gid) != 0) return Status::FromErrno(errno, "chown " + user.home.string());
  return Status::Ok();
}

bool UsablePath(const fs::path& p) { return p.is_absolute(); }
}  // namespace

uid_t DesktopUserId() {
  if (geteuid() == 0) {
    unsigned long v = 0;
    if (ParseId(std::getenv("SUDO_UID"), &v)) return static_cast<uid_t>(v);
    if (ParseId(std::getenv("PKEXEC_UID"), &v)) return static_cast<uid_t>(v);
  }
  return getuid();
}

gid_t DesktopGroupId() {
  if (geteuid() == 0) {
    unsigned long v = 0;
    // SUDO_GID counts only next to a SUDO_UID that parses, so a pkexec run falls through to the
    // password database.
    if (ParseId(std::getenv("SUDO_UID"), &v) && ParseId(std::getenv("SUDO_GID"), &v)) return static_cast<gid_t>(v);
    uid_t uid = DesktopUserId();
    if (uid != getuid()) {
      passwd pw{};
      passwd* found = nullptr;
      char buf[4096];
      if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_gid;
      // A user the password database does not know gets a group id equal to its user id.
      return static_cast<gid_t>(uid);
    }
  }
  return getgid();
}

DesktopUser CurrentDesktopUser() {
  DesktopUser u;
  u.uid = DesktopUserId();
  u.gid = DesktopGroupId();
  // Root with no sudo or pkexec user is its own desktop user, so no identity ever has to be
  // switched for it.
  u.acting_for_other = ::geteuid() == 0 && u.uid != 0;
  std::string pw_home;
  {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(u.uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
      u.name = found->pw_name ? found->pw_name : "";
      pw_home = found->pw_dir ? found->pw_dir : "";
    }
  }
  if (!pw_home.empty() && pw_home[0] == '/') u.session_home = pw_home;
  // $USER is consulted only when the process is the user itself; the uid in decimal is the last
  // resort.
  if (u.name.empty() && !u.acting_for_other) u.name = Env("USER");
  if (u.name.empty()) u.name = std::to_string(u.uid);

  // Homes are tried in this order: the sandbox's /home/<name>, $HOME when the process is the user,
  // the password database's home, then /tmp. For example, sudo by uid 1000 whose database home is
  // /home/user gives /home/user even though $HOME names root's home.
  if (!SandboxRoot().empty()) {
    u.home = MapSystemPath(fs::path("/home") / u.name);
  } else if (fs::path h = AbsoluteEnv("HOME"); !u.acting_for_other && !h.empty()) {
    u.home = h;
  } else if (!pw_home.empty() && pw_home[0] == '/') {
    u.home = pw_home;
  } else if (!u.acting_for_other) {
    u.home = "/tmp";
  }
  // Acting for a user the password database does not know leaves `home` empty: there is
  // no place of theirs to write, and every helper below refuses a relative path.

  if (u.acting_for_other) {
    // When 64 entries are too few, getgrouplist returns -1 and stores the needed count in n, so
    // one retry with that size is made. If that also fails, the list falls back to the primary
    // group alone.
    int n = 64;
    u.groups.resize(n);
    if (getgrouplist(u.name.c_str(), u.gid, u.groups.data(), &n) < 0) {
      u.groups.resize(n);
      if (getgrouplist(u.name.c_str(), u.gid, u.groups.data(), &n) < 0) n = 0;
    }
    u.groups.resize(n);
    if (u.groups.empty()) u.groups.push_back(u.gid);
  }
  return u;
}

fs::path DesktopUser::DataHome() const {
  // The XDG variables are honoured only when they belong to this very user outside a sandbox.
  // Otherwise the fixed place under home is used, and RuntimeDir below also requires the effective
  // uid to match.
  if (!acting_for_other && SandboxRoot().empty())
    if (fs::path x = AbsoluteEnv("XDG_DATA_HOME"); !x.empty()) return x;
  return home / ".local" / "share";
}

fs::path DesktopUser::ConfigHome() const {
  if (!acting_for_other && SandboxRoot().empty())
    if (fs::path x = AbsoluteEnv("XDG_CONFIG_HOME"); !x.empty()) return x;
  return home / ".config";
}

fs::path DesktopUser::RuntimeDir() const {
  const fs::path run = fs::path("/run/user") / std::to_string(uid);
  if (!SandboxRoot().empty()) return MapSystemPath(run);
  if (!acting_for_other && ::geteuid() == uid)
    if (fs::path x = AbsoluteEnv("XDG_RUNTIME_DIR"); !x.empty()) return x;
  return run;
}

fs::path DesktopUser::UserDir(std::string_view key, std::string_view fallback) const {
  std::string text;
  // The file is read as the user, so a link there is followed only with their rights. A missing or
  // unreadable file gives the fallback.
  if (ReadUserFile(*this, ConfigHome() / "user-dirs.dirs", &text).ok()) {
    // Lines of the form XDG_DESKTOP_DIR="$HOME/Desktop" or ="/absolute/path".
    const std::string prefix = "XDG_" + std::string(key) + "_DIR=";
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      if (line.rfind(prefix, 0) != 0) continue;
      std::string v = line.substr(prefix.size());
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (v == "$HOME" || v == "$HOME/") return home;  // the XDG way of saying "not used"
      if (v.rfind("$HOME/", 0) == 0) {
        // relative_path drops any extra leading slash, and normalizing resolves dots. $HOME/../etc
        // therefore gives a path outside home, which Holds rejects: in a sandbox the line is
        // skipped, outside one it is returned.
        const fs::path p = (home / fs::path(v.substr(6)).relative_path()).lexically_normal();
        if (Holds(p) || SandboxRoot().empty()) return p;
        continue;
      }
      // An absolute folder is the user's own choice, but would leave the sandbox.
      if (!v.empty() && v[0] == '/' && SandboxRoot().empty()) return v;
    }
  }
  return home / fallback;
}

bool DesktopUser::Holds(const fs::path& path) const {
  if (!path.is_absolute() || !home.is_absolute()) return false;
  // The check is lexical and never touches the disk. With home /home/u, /home/u/x gives x and
  // counts; /home/u itself gives . and counts; /home/u/../v gives ../v and does not.
  const fs::path rel = path.lexically_normal().lexically_relative(home.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

AsDesktopUser::AsDesktopUser(const DesktopUser& user) {
  if (!user.acting_for_other) return;
  const long n = ::syscall(SYS_getgroups, 0, nullptr);
  if (n < 0) {
    status_ = Status::FromErrno(errno, "read the groups of this thread");
    return;
  }
  saved_groups_.resize(static_cast<size_t>(n));
  if (n > 0 && ::syscall(SYS_getgroups, n, saved_groups_.data()) != n) {
    status_ = Status::FromErrno(errno ? errno : EAGAIN, "read the groups of this thread");
    return;
  }
  // Passing the invalid id changes nothing and returns the current fs ids, which Restore later
  // puts back.
  saved_fsuid_ = static_cast<uid_t>(SetFsUid(kQueryId));
  saved_fsgid_ = static_cast<gid_t>(SetFsGid(static_cast<gid_t>(kQueryId)));
  // switched_ is set before the first change, so Restore also undoes a switch that failed halfway.
  switched_ = true;
  std::vector<gid_t> groups = user.groups.empty() ? std::vector<gid_t>{user.gid} : user.groups;
  if (SetThreadGroups(groups) != 0) {
    status_ = Status::FromErrno(errno, "take the groups of user " + user.name);
  } else {
    // setfsuid/setfsgid report the previous id, never an error: the result is checked by
    // asking again.
    SetFsGid(user.gid);
    SetFsUid(user.uid);
    if (static_cast<gid_t>(SetFsGid(static_cast<gid_t>(kQueryId))) != user.gid ||
        static_cast<uid_t>(SetFsUid(kQueryId)) != user.uid)
      status_ = Status::Refused("cannot act as user " + user.name + " (uid " + std::to_string(user.uid) + ")");
  }
  // On failure the thread gets its identity back at once, so an object that is not ok leaves
  // root's identity in place and its destructor finds nothing to undo.
  if (!status_.ok()) Restore();
}

AsDesktopUser::~AsDesktopUser() { Restore(); }

void AsDesktopUser::Restore() {
  if (!switched_) return;
  switched_ = false;
  SetFsUid(saved_fsuid_);
  SetFsGid(saved_fsgid_);
  SetThreadGroups(saved_groups_);
}

Status MakeUserDirs(const DesktopUser& user, const fs::path& dir) {
  if (!UsablePath(dir) || !UsablePath(user.home)) return Status::Refused("no place of the user for " + dir.string());
  // The sandbox home is made as root before the switch, because the user cannot create entries in
  // the sandbox's /home.
  if (Status s = EnsureSandboxHome(user); !s.ok()) return s;
  AsDesktopUser as(user);
  if (!as.ok()) return as.status();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Status::FromErrno(ec.value(), "create " + dir.string());
  return Status::Ok();
}

Status WriteUserFile(const DesktopUser& user, const fs::path& file, std::string_view text, mode_t mode) {
  if (Status s = MakeUserDirs(user, file.parent_path()); !s.ok()) return s;
  AsDesktopUser as(user);
  if (!as.ok()) return as.status();
  Status s;
  ReplaceFile(file, text, mode, &s);
  return s;
}

Status ReadUserFile(const DesktopUser& user, const fs::path& file, std::string* text) {
  if (!UsablePath(file)) return Status::Refused("no place of the user for " + file.string());
  AsDesktopUser as(user);
  if (!as.ok()) return as.status();
  // A link is followed with the user's rights only; a FIFO planted here must not hang us.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return Status::FromErrno(errno, "open " + file.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Status::FromErrno(errno, "stat " + file.string());
  // Devices, FIFOs and directories are refused here, before anything is read.
  if (!S_ISREG(st.st_mode)) return Status::Refused(file.string() + " is not a regular file");
  std::optional<std::string> all = ReadAll(fd.get());
  if (!all) return Status::FromErrno(errno ? errno : EIO, "read " + file.string());
  *text = std::move(*all);
  return Status::Ok();
}

UniqueFd OpenOrCreateInUserPlaces(const fs::path& file, mode_t mode, bool* created, Status* status) {
  const DesktopUser user = CurrentDesktopUser();
  std::error_code ec;
  const fs::path absolute = fs::absolute(file, ec);
  // When the process works for itself, or the path lies outside the user's home, the file is
  // opened with the process's own identity. Errors from making the folders are left for the open
  // to report.
  if (!user.acting_for_other || ec || !user.Holds(absolute)) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    return OpenOrCreateNoFollow(file, mode, created, status);
  }
  if (Status s = MakeUserDirs(user, absolute.parent_path()); !s.ok()) {
    if (status) *status = s;
    return UniqueFd();
  }
  AsDesktopUser as(user);
  if (!as.ok()) {
    if (status) *status = as.status();
    return UniqueFd();
  }
  return OpenOrCreateNoFollow(absolute, mode, created, status);
}

Status RemoveUserFile(const DesktopUser& user, const fs::path& file) {
  if (!UsablePath(file)) return Status::Refused("no place of the user for " + file.string());
  AsDesktopUser as(user);
  if (!as.ok()) return as.status();
  // A file that is already gone counts as removed.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return Status::FromErrno(errno, "remove " + file.string());
  return Status::Ok();
}

}  // namespace platform
