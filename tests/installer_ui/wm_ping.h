// The window manager's liveness check (_NET_WM_PING), sent from a connection of the test's
// own as a window manager sends it: the window's program answers by sending the message back
// to the root window. Kept apart from the window tests because Xlib's macros clash with them.
// One WmPing per thread.
#pragma once

#include <memory>

namespace installer_ui_test {

class WmPing {
 public:
  WmPing();  // connects to DISPLAY and watches the root window
  ~WmPing();
  WmPing(const WmPing&) = delete;
  WmPing& operator=(const WmPing&) = delete;
  bool connected() const;
  // Sends a ping with a new serial to X11 window `window`; returns that serial (0 on failure).
  long Send(unsigned long window);
  // Whether the answer to ping `serial` from `window` has arrived (reads what is queued now).
  bool Answered(unsigned long window, long serial);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace installer_ui_test
