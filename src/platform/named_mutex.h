// Named mutexes in the Windows sense: a name in the global ("Global\" prefix) or the local
// (per-user) namespace that one process at a time holds until it closes it or dies.
// Backed by a lock file held with flock in the runtime folder of the namespace. Not
// copyable; a NamedMutex may be used from any one thread at a time.
#pragma once

#include <string>
#include <string_view>

namespace platform {

class NamedMutex {
 public:
  enum class Outcome { kCreated, kAlreadyExists, kError };

  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Takes the mutex "Global\Name" or "Name". kAlreadyExists when another holder has it
  // (the caller then holds nothing); kError when the lock file cannot be made.
  Outcome Create(std::string_view full_name);
  // True when some process holds the named mutex right now.
  static bool Exists(std::string_view full_name);
  bool held() const { return fd_ >= 0; }
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace platform
