/*
 * Opens its own X connection, interns WM_PROTOCOLS and _NET_WM_PING, and selects substructure
 * events on the root window, where a window's program sends its ping reply. Send posts a ping
 * carrying a fresh serial and the target window. Answered drains the queued events, records each
 * ping reply as a (window, serial) pair, then looks the pair up. Each method returns its failure
 * value if the display never opened.
 */
#include "installer_ui/wm_ping.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <set>
#include <utility>

namespace installer_ui_test {

struct WmPing::Impl {
  Display* display = nullptr;
  Atom protocols = 0, ping = 0;
  // Pre-incremented by Send, so the first serial is 1001 and 0 stays free to mean failure.
  long next = 1000;
  // Kept across calls, so a reply drained while checking one ping still counts when another is
  // checked later.
  std::set<std::pair<unsigned long, long>> answers;
};

WmPing::WmPing() : impl_(std::make_unique<Impl>()) {
  impl_->display = XOpenDisplay(nullptr);
  if (!impl_->display) return;
  impl_->protocols = XInternAtom(impl_->display, "WM_PROTOCOLS", False);
  impl_->ping = XInternAtom(impl_->display, "_NET_WM_PING", False);
  XSelectInput(impl_->display, DefaultRootWindow(impl_->display), SubstructureNotifyMask);
  // Waits for the server to apply the root selection before any ping goes out, so an early reply
  // is not missed.
  XSync(impl_->display, False);
}

WmPing::~WmPing() {
  if (impl_->display) XCloseDisplay(impl_->display);
}

bool WmPing::connected() const { return impl_->display != nullptr; }

long WmPing::Send(unsigned long window) {
  if (!impl_->display) return 0;
  const long serial = ++impl_->next;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = impl_->protocols;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(impl_->ping);
  ev.xclient.data.l[1] = serial;  // the timestamp field; echoed back
  // The reply echoes this field back, and Answered reads the window from it.
  ev.xclient.data.l[2] = static_cast<long>(window);
  if (!XSendEvent(impl_->display, window, False, NoEventMask, &ev)) return 0;
  XFlush(impl_->display);
  return serial;
}

bool WmPing::Answered(unsigned long window, long serial) {
  if (!impl_->display) return false;
  while (XPending(impl_->display)) {
    XEvent ev;
    XNextEvent(impl_->display, &ev);
    if (ev.type == ClientMessage && ev.xclient.message_type == impl_->protocols &&
        static_cast<Atom>(ev.xclient.data.l[0]) == impl_->ping)
      impl_->answers.emplace(static_cast<unsigned long>(ev.xclient.data.l[2]), ev.xclient.data.l[1]);
  }
  return impl_->answers.count({window, serial}) > 0;
}

}  // namespace installer_ui_test
