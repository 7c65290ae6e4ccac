// The toolkit as a whole: start-up on the UI thread, the event queue that carries input,
// posted window messages and timer expiries, and the clipboard.
//
// Threading: the thread that calls Initialize is the UI thread. Every function of the
// toolkit, every window and every control is used on that thread only, with two exceptions
// that are safe from any thread while the toolkit is initialised: PostWindowMessage (and
// SkinWindow::PostMessage / SkinWindow::Close, which use it) and IsUiThread. Messages posted
// from one thread are handled in the order they were posted; timers fire on a timer thread
// but their notifications are handled on the UI thread like any other event.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace skinui {

using WindowId = uint32_t;

struct InitOptions {
  // Open no display at all: windows are laid out and rendered but never shown (PNG output,
  // layout checks).
  bool headless = false;
  // Draw real windows, with their events, off-screen (SDL's offscreen driver) instead of on
  // the desktop's display: tests without a display server. The toolkit never picks this by
  // itself, and ignores SDL_VIDEODRIVER=offscreen (or any driver but x11 and wayland) unless
  // asked here.
  bool offscreen = false;
};

enum class InitStatus {
  kOk,
  kNoEvents,   // SDL's event or timer system did not start
  kNoDisplay,  // neither DISPLAY nor WAYLAND_DISPLAY names a display that takes us
};

// What Initialize came to; true when the toolkit runs.
struct InitResult {
  InitStatus status = InitStatus::kOk;
  // For kNoDisplay: each display tried and what it answered ("DISPLAY=:5: the X server
  // refused the connection: Authorization required, but no authorization protocol
  // specified"), or that none is set; for kNoEvents SDL's error.
  std::string detail;
  explicit operator bool() const { return status == InitStatus::kOk; }
};

// Starts SDL (events, timers and, unless headless, video) on the calling thread, which
// becomes the UI thread. Video goes to the display DISPLAY (x11) or WAYLAND_DISPLAY
// (wayland) names, after checking that its server takes a connection (within a few seconds);
// when none does, nothing stays started and the result says why. Off-screen only with
// options.offscreen. The driver chosen is logged. A second call returns kOk.
InitResult Initialize(const InitOptions& options = {});
// Closes the native windows still open (their objects stay, closed, with code 0), the fonts
// and SDL.
void Shutdown();
bool IsInitialized();
// Whether windows get native windows (a video driver is running) and its name.
bool HasVideo();
std::string VideoDriver();
bool IsUiThread();

// Whether the display went away while windows were on it (the X server ended or dropped the
// connection), and what was said about it. The event loop then closes every window through
// SkinWindow::OnDisplayLost and no native window is made any more. UI thread.
bool DisplayLost();
std::string DisplayLostReason();

// The display scale windows are drawn at (1..4): a window of W×H logical pixels is W*s×H*s
// pixels on the screen, its text set at s times the size and its pictures stretched.
// Decided once by Initialize, from GDK_SCALE, else the display's Xft.dpi, else 1; every
// coordinate the toolkit hands out or takes stays logical. UI thread.
int DisplayScale();
// Replaces the decided scale (tests, tools): windows created afterwards use it, open ones
// keep theirs. Values outside 1..4 are kept to that range.
void SetDisplayScale(int scale);

// Queues message msg for window id; any thread. False when the toolkit is not initialised,
// the window is closed or unknown, or the queue is full. A message still queued when its
// window closes is dropped unseen.
bool PostWindowMessage(WindowId id, uint32_t msg, uintptr_t wparam = 0, intptr_t lparam = 0);

// Handles every event queued now (input, messages, timers) and repaints; returns how many
// were handled. UI thread.
int PumpEvents();
// Handles events until done() is true or timeout_ms passes; returns done(). UI thread.
bool RunUntil(const std::function<bool()>& done, int timeout_ms);
// One round of the loop: waits up to timeout_ms for an event, then handles every queued one
// and repaints. For a caller that waits for something else in short slices and must keep
// the windows answering meanwhile. UI thread.
void WaitAndPumpEvents(int timeout_ms);

// Shows the desktop's top-level window of class `window_class` (another program's included):
// mapped, raised and given the focus. False when there is none or the display cannot do it
// (no X11). UI thread.
bool ShowWindowOfClass(const std::string& window_class);

// This process's open window whose native X11 window is `x11_id`; null when none is (or for
// 0). UI thread.
class SkinWindow;
SkinWindow* WindowOfX11Id(unsigned long x11_id);

// How the UI thread has kept up since Initialize: when the first frame reached the screen and
// the longest stretch the thread spent away from its event wait afterwards (handling events
// and repainting), which is the longest a click or a repaint could have waited. Times are
// steady_clock (CLOCK_MONOTONIC) nanoseconds; 0 when nothing was presented yet. UI thread.
struct LoopStats {
  int64_t first_frame_ns = 0;
  int64_t frames = 0;
  int64_t longest_stretch_ns = 0;  // after the first frame
  int64_t longest_stretch_end_ns = 0;
  // What took longest inside the longest stretch (a StretchWork name, "repaint" or "events").
  const char* longest_stretch_work = "";
  int64_t stretches_over_50ms = 0;
};
LoopStats GetLoopStats();
// Starts the longest-stretch measure again from now (the first frame and the frame count
// stay), for a caller that watches one stretch of a run. UI thread.
void ResetLongestStretch();

// Names a piece of UI-thread work for LoopStats while it lasts: a stretch is put down to the
// name that took the most of its time ("unnamed work" when time outside any piece did).
// Pieces nest (the inner piece's time counts for the inner name only) and may span event
// waits (a nested loop): each stretch counts only its own share. `what` must be a string
// literal. UI thread.
class StretchWork {
 public:
  explicit StretchWork(const char* what);
  ~StretchWork();
  StretchWork(const StretchWork&) = delete;
  StretchWork& operator=(const StretchWork&) = delete;
};

// Plain UTF-8 text on the desktop clipboard (an in-process one when there is no display).
bool SetClipboardText(std::string_view utf8);
std::string GetClipboardText();

}  // namespace skinui
