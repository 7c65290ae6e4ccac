// The "current" object of a kind for code that cannot be handed a reference without
// threading it through many unrelated calls (a log line, the run configuration read deep in
// the install stages). The owner registers the object for its own lifetime with a Scope and
// the registration ends with it; nothing here owns or creates anything.
// Get is safe from any thread; a Scope is made and ended by its owner's thread. Readers on
// other threads must be done before the owner ends the Scope (the owner joins them first).
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace base {

template <class T>
class Current {
 public:
  // The registered object, or nullptr.
  static T* Get() { return slot_.load(std::memory_order_acquire); }

  // The registered object; a call without one is a programming error and aborts with `what`
  // named, rather than reading through a null pointer.
  static T& Require(const char* what) {
    if (T* object = Get()) return *object;
    std::fprintf(stderr, "no current %s: its owner (the process object, or a test's) must exist first\n", what);
    std::abort();
  }

  // Registers `object` until the Scope ends; the one registered before comes back then.
  class Scope {
   public:
    explicit Scope(T& object) : previous_(slot_.exchange(&object, std::memory_order_acq_rel)) {}
    ~Scope() { slot_.store(previous_, std::memory_order_release); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    T* previous_;
  };

 private:
  static inline std::atomic<T*> slot_{nullptr};
};

}  // namespace base
