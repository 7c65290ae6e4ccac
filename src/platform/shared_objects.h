// Naming, ownership and lifetime of the named objects that processes share (shared memory,
// semaphores, process-shared mutexes, lock files). Names live in the global or the local
// namespace, carry the sandbox's tag and the desktop user's id, so two sandboxes or two desktop
// users never meet. Objects belong to the desktop user with owner-only access; an existing
// object owned by anyone but the desktop user or root, or open to group or others, is refused
// and never used. Functions are safe from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_user.h"

namespace platform {

enum class ObjectNamespace { kGlobal, kLocal };

// The POSIX name ("/kelvane[-tag].G<uid>.<name>" or "/kelvane[-tag].L<uid>.<name>", uid the
// desktop user's) of a named object. Characters a POSIX name cannot hold become '_'; an
// over-long name is shortened and keeps a hash of the whole.
std::string PosixObjectName(ObjectNamespace ns, std::string_view name);

// Gives a freshly created object to the desktop user when the process is elevated, and makes
// it owner-only. False when that fails; the object is then not fit to share.
bool GiveToDesktopUser(int fd);

// True when the open object `fd` may be used: a regular file (or folder, with `folder`) owned
// by the desktop user or root, without group or other access (a folder may be writable by all
// when it is sticky). Otherwise logs why `what` is refused and returns false.
bool CheckSharedOwner(int fd, std::string_view what, bool folder = false);

// Opens the shared-memory file `posix_name` (as returned by PosixObjectName), creating it with
// O_EXCL when missing (owned by the desktop user, 0600, grown to `size` zero bytes). An
// existing one is checked with CheckSharedOwner and grown to `size` when smaller. Returns the
// descriptor, or -1 with errno set (EACCES when refused). *created tells which happened.
int OpenSharedFile(const std::string& posix_name, size_t size, bool* created);

// A group of named objects used together (the objects of one channel, say) with the lifetime
// Windows gives kernel objects: they stay while some process holds the group and the last one
// to leave removes them. Each member holds a lock on the group's hold file for as long as it
// is in the group; the kernel drops the lock of a process that dies, so after a crash the
// next process to join finds no live holder and removes what was left (reclaims) before use.
// The hold file also carries up to 64 liveness marks (one byte lock each) that tell other
// processes whether the holder of a numbered role is still alive.
// Not copyable; one thread at a time.
class ObjectGroup {
 public:
  struct Members {
    std::vector<std::string> files;     // POSIX names of the members
    std::vector<std::string> prefixes;  // POSIX name prefixes: every object starting with one
  };

  // Joins the group `name`. When no live holder is found the members are removed first
  // (reclaimed() is then true). nullptr when the hold file cannot be had or is refused.
  static std::unique_ptr<ObjectGroup> Join(ObjectNamespace ns, std::string_view name, Members members);
  // Leaves the group; the last holder removes the members and the hold file.
  ~ObjectGroup();
  ObjectGroup(const ObjectGroup&) = delete;
  ObjectGroup& operator=(const ObjectGroup&) = delete;

  // True when this join found the group without a live holder and removed its leftovers.
  bool reclaimed() const { return reclaimed_; }
  const std::string& hold_name() const { return hold_name_; }

  // Liveness marks 0..63: Mark takes mark n for this holder (false when another live holder
  // has it), Unmark gives it back, MarkedByOther tells whether another holder that is still
  // alive has it (a holder that died has none).
  bool Mark(unsigned n);
  void Unmark(unsigned n);
  bool MarkedByOther(unsigned n) const;

  // Removes the members now (the group's last holder does this when leaving).
  static void RemoveMembers(const Members& members);

 private:
  ObjectGroup() = default;
  int fd_ = -1;
  bool reclaimed_ = false;
  std::string hold_name_;
  Members members_;
};

// Removes every named object of the current sandbox (all namespaces). Does nothing outside a
// sandbox. For test teardown and the demo's clean-up; returns how many objects it removed.
int RemoveSandboxObjects();

}  // namespace platform
