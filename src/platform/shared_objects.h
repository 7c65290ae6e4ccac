// Naming, ownership and lifetime of the named objects that processes share (shared memory,
// semaphores, process-shared mutexes). A name lives in the global or in the local (desktop
// user's) namespace, and carries the sandbox's tag, so two sandboxes never meet. Objects are
// owner-only (0600) and belong to the desktop user: when the process is elevated through
// sudo or pkexec, to the invoking user. Functions are safe from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace platform {

enum class ObjectNamespace { kGlobal, kLocal };

// The POSIX name ("/kelvane[-tag].G.<name>" or "/kelvane[-tag].L<uid>.<name>") of a named
// object. Characters a POSIX name cannot hold become '_'; an over-long name is shortened and
// keeps a hash of the whole.
std::string PosixObjectName(ObjectNamespace ns, std::string_view name);

// The user that owns shared objects: SUDO_UID or PKEXEC_UID when elevated through them,
// else the real user id. The group follows (SUDO_GID, else the user's primary group).
uid_t DesktopUserId();
gid_t DesktopGroupId();

// Gives a freshly created object to the desktop user when the process is elevated. Returns
// false when that fails; the object stays usable by this process.
bool GiveToDesktopUser(int fd);

// Keeps track of the processes that hold a group of named objects open, so that the last one
// to leave can remove them, as Windows removes a kernel object with its last handle. Backed by
// a shared lock on a small shared-memory object; a process that dies releases its hold.
// Not copyable; one thread at a time.
class ObjectHold {
 public:
  // Takes a hold on the group `name`. Waits while a last holder is removing the group.
  // nullptr when the hold object cannot be made.
  static std::unique_ptr<ObjectHold> Take(ObjectNamespace ns, std::string_view name);
  ~ObjectHold();  // releases the hold (same as Release without removal)
  ObjectHold(const ObjectHold&) = delete;
  ObjectHold& operator=(const ObjectHold&) = delete;

  // True when no other process or hold has the group: the caller then holds it exclusively
  // until Release, and may remove the group's objects. False: others still hold it.
  bool TryBecomeLast();
  // Drops the hold. With remove (only after TryBecomeLast returned true) the hold object
  // itself is removed too.
  void Release(bool remove);

 private:
  ObjectHold() = default;
  int fd_ = -1;
  std::string posix_name_;
};

// Removes every named object of the current sandbox (all namespaces). Does nothing outside a
// sandbox. For test teardown and the demo's clean-up; returns how many objects it removed.
int RemoveSandboxObjects();

}  // namespace platform
