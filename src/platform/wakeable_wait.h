// A wait that sleeps until a descriptor has something to read, another thread wakes it, or
// its time runs out: an event loop's idle wait on its display connection, without waking up
// to look. Wake() is safe from any thread (and cheap when nobody waits); Wait() is called by
// one thread at a time. Not copyable: it owns the descriptor other threads wake it through.
#pragma once

#include <chrono>

namespace platform {

class WakeableWait {
 public:
  WakeableWait();
  ~WakeableWait();
  WakeableWait(const WakeableWait&) = delete;
  WakeableWait& operator=(const WakeableWait&) = delete;

  // Ends the current Wait, or the next one at once when nobody waits now.
  void Wake();
  enum class Outcome { kReadable, kWoken, kTimedOut };
  // Sleeps until `watched` (-1: none) is readable or hung up, Wake() was called since the
  // last Wait returned kWoken, or `timeout` passed. A pending wake is consumed here.
  Outcome Wait(int watched, std::chrono::milliseconds timeout);

 private:
  int wake_fd_ = -1;
};

}  // namespace platform
