// The desktop user: the person at the screen on whose behalf this process runs, and where
// their things live. When the process is elevated through sudo or pkexec that is the invoking
// user (SUDO_UID, PKEXEC_UID), otherwise the real user. Shared objects, markers and their
// folders belong to this user, and so does everything written into their home: such writes
// go through AsDesktopUser (or the helpers below), so a root process never follows a link the
// person planted there and never leaves a file of root's behind.
// Reads the environment and the password database on every call; safe from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/owned_files.h"
#include "platform/status.h"

namespace platform {

// SUDO_UID or PKEXEC_UID when the effective user is root and they name a user, else the real
// user id.
uid_t DesktopUserId();
// SUDO_GID when elevated through sudo, else the desktop user's primary group, else the real
// group id.
gid_t DesktopGroupId();

struct DesktopUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups (getgrouplist); filled when acting for them
  std::string name;           // login name; the uid in decimal when the password database has none
  // Their home: the password database's (never $HOME, which sudo points at root's), or $HOME
  // when the process is that user itself; <KELVANE_ROOT>/home/<name> in a sandbox.
  std::filesystem::path home;
  // Their home as the password database has it, also in a sandbox (empty when it has none):
  // the HOME of the programs started for them in their session.
  std::filesystem::path session_home;
  // True when this process is root working for another user: files in their places must then
  // be made as that user (AsDesktopUser).
  bool acting_for_other = false;

  // $XDG_DATA_HOME / $XDG_CONFIG_HOME of the process when it is that user itself and not
  // sandboxed, else ~/.local/share and ~/.config.
  std::filesystem::path DataHome() const;
  std::filesystem::path ConfigHome() const;
  // $XDG_RUNTIME_DIR of the process when it is that user itself, else /run/user/<uid>
  // (in the sandbox's /run when there is one).
  std::filesystem::path RuntimeDir() const;
  // An XDG user folder ("DESKTOP", "DOWNLOAD", ...) from <config home>/user-dirs.dirs, read as
  // the user; `fallback` below the home when the file has none (or names a place outside
  // the sandbox).
  std::filesystem::path UserDir(std::string_view key, std::string_view fallback) const;
  std::filesystem::path DesktopDir() const { return UserDir("DESKTOP", "Desktop"); }
  std::filesystem::path ApplicationsDir() const { return DataHome() / "applications"; }
  std::filesystem::path MimeAppsList() const { return ConfigHome() / "mimeapps.list"; }
  // True when `path` (absolute) lies in the user's home, after "." and ".." are resolved
  // lexically: a place whose files must be written as the user.
  bool Holds(const std::filesystem::path& path) const;
};

// The desktop user of this process as the environment and the password database say now.
DesktopUser CurrentDesktopUser();

// While alive, the file-system accesses of the calling thread are made as `user`: its fsuid,
// fsgid and supplementary groups are the user's (the kernel keeps them per thread; other
// threads keep root's), so links are followed with the user's rights only and whatever is
// created belongs to the user. Nothing changes when the process is not acting for another
// user. When the identity could not be taken, status() says so and the caller must not touch
// the user's files. Not movable; ends on the thread that made it. Start no thread while one
// is alive: it would inherit the identity.
class AsDesktopUser {
 public:
  explicit AsDesktopUser(const DesktopUser& user);
  ~AsDesktopUser();
  AsDesktopUser(const AsDesktopUser&) = delete;
  AsDesktopUser& operator=(const AsDesktopUser&) = delete;

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }

 private:
  void Restore();

  Status status_;
  bool switched_ = false;
  uid_t saved_fsuid_ = 0;
  gid_t saved_fsgid_ = 0;
  std::vector<gid_t> saved_groups_;
};

// Makes `dir` and its missing parents as `user` (their owner and umask), following nothing
// with more than the user's rights. In a sandbox, a missing home is first made as the
// system would (owned by the user, mode 0700).
Status MakeUserDirs(const DesktopUser& user, const std::filesystem::path& dir);
// Replaces `file` in the user's places with `text` (mode `mode`), atomically, as `user`;
// missing folders are made as by MakeUserDirs.
Status WriteUserFile(const DesktopUser& user, const std::filesystem::path& file, std::string_view text, mode_t mode);
// The text of a file in the user's places, read as `user`; kNotFound when it is not there.
Status ReadUserFile(const DesktopUser& user, const std::filesystem::path& file, std::string* text);
// OpenOrCreateNoFollow (owned_files.h) with missing folders made first; when `file` lies in
// the desktop user's home and this process works for them, both as that user (AsDesktopUser).
// The descriptor is then used as usual.
UniqueFd OpenOrCreateInUserPlaces(const std::filesystem::path& file, mode_t mode, bool* created = nullptr,
                                  Status* status = nullptr);
// Removes a file (or link, not followed) in the user's places, as `user`; ok when gone.
Status RemoveUserFile(const DesktopUser& user, const std::filesystem::path& file);

}  // namespace platform
