// Named mutexes in the Windows sense: a name in the global ("Global\" prefix) or the local
// (desktop user's) namespace that one process at a time holds until it closes it or dies.
// Backed by a lock file "<name>.<uid>.lock" (uid: the desktop user's) in the runtime folder
// of the namespace, held with a lock that the kernel drops when its holder dies. The holder
// removes the file when it closes; a file left by a holder that died is reclaimed by the next
// Create. Files and folders are checked for owner and mode like every shared object (see
// shared_objects.h). A machine-wide mutex (Scope::kMachine) is one for every desktop user:
// "<name>.lock" in a folder only root (the sandbox's user) may write, never shared with users.
// Not copyable; a NamedMutex may be used from any one thread at a time.
#pragma once

#include <string>
#include <string_view>

namespace platform {

class NamedMutex {
 public:
  enum class Outcome { kCreated, kAlreadyExists, kError };
  // kShared: the desktop user's object, shared with that user's processes. kMachine: one
  // object for the whole machine, held by root's processes only.
  enum class Scope { kShared, kMachine };

  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Takes the mutex "Global\Name" or "Name". kAlreadyExists when another holder has it
  // (the caller then holds nothing); kError when the lock file cannot be made or an existing
  // one is refused.
  Outcome Create(std::string_view full_name, Scope scope = Scope::kShared);
  // True when some process holds the named mutex right now. Never disturbs a holder.
  static bool Exists(std::string_view full_name, Scope scope = Scope::kShared);
  bool held() const { return fd_ >= 0; }
  // Releases the mutex and removes its lock file.
  void Close();

 private:
  int dir_fd_ = -1;
  int fd_ = -1;
  std::string file_;
};

}  // namespace platform
