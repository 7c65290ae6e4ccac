// Process-wide state of the toolkit shared by app.cc and skin_window.cc (not part of the
// public interface). Fields marked "any thread" are guarded by live_mu or atomic; the rest
// belong to the UI thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "skinui/app.h"

union SDL_Event;

namespace skinui {

class SkinWindow;

struct AppState {
  std::atomic<bool> initialized{false};
  bool video = false;
  std::string video_driver;
  int display_scale = 1;
  std::thread::id ui_thread;
  uint32_t posted_event = 0;  // SDL user event types
  uint32_t timer_event = 0;
  std::atomic<WindowId> next_id{1};  // any thread

  std::mutex live_mu;
  std::set<WindowId> live;  // open windows; any thread under live_mu

  std::map<WindowId, SkinWindow*> windows;  // open windows
  std::string clipboard;                    // without a display
  LoopStats loop;                           // since Initialize
  int64_t stretch_open_ns = 0;              // when the UI thread last left an event wait
  // StretchWork's accounting: the open pieces (innermost last) with when the innermost
  // started counting, and each name's time in the open stretch.
  struct OpenWork {
    const char* what;
    int64_t since_ns;
  };
  std::vector<OpenWork> open_work;
  std::vector<std::pair<const char*, int64_t>> stretch_work_ns;

  // Wakes the UI thread's wait when another thread queued an event; any thread.
  std::mutex wake_mu;
  std::condition_variable wake_cv;
  bool wake_pending = false;  // under wake_mu

  std::atomic<bool> display_lost{false};  // set by the X connection's error handlers; any thread
  bool display_lost_handled = false;      // the windows were told
  std::mutex lost_mu;
  std::string display_lost_reason;  // under lost_mu
};

AppState& State();

// The display's connection broke (Xlib's error handlers, on the thread that used it; any
// thread): the event loop closes the windows at its next round.
void NoteDisplayLost(std::string reason);

// Queues an SDL event and wakes the UI thread's wait; any thread. False when the queue
// refused it. Every event the toolkit queues goes through here.
bool PushEvent(SDL_Event& event);

// One round of the event loop: waits up to timeout_ms for an event, then handles all queued.
void RunOnce(int timeout_ms);

// Timer callback data: window id in the high half, timer serial in the low half.
inline void* PackTimer(WindowId id, uint32_t serial) {
  return reinterpret_cast<void*>((static_cast<uintptr_t>(id) << 32) | serial);
}

}  // namespace skinui
