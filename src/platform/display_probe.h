// Whether the desktop's display server takes a connection from this process, asked before a
// window toolkit tries (which on a refusal only prints the server's words to stderr, or waits
// on a server that never answers). The X11 probe sends the connection set-up with the cookie
// Xlib would send (XAUTHORITY, else ~/.Xauthority) and reads the server's answer; the Wayland
// probe connects to the compositor's socket. Each opens a connection of its own, bounded by
// `timeout`, and closes it when the result (or its last copy) goes. Safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

struct DisplayProbe {
  enum class Outcome {
    kAccepted,     // the server took the connection
    kUnreachable,  // nothing answered at that address (no server, a stale name, a time-out)
    kRefused,      // the server answered and said no (a cookie it does not accept)
    kBadName,      // the display name cannot be parsed
  };
  Outcome outcome = Outcome::kUnreachable;
  std::string display;  // "DISPLAY=:5", "WAYLAND_DISPLAY=wayland-0"
  std::string reason;   // the server's own words, or why nothing answered; empty when accepted
  // An accepted connection stays open while a copy of this lives: an X server with no other
  // client resets when its last one leaves, and would reset under the connection the caller
  // makes next. Hold the probe until then.
  std::shared_ptr<const int> connection;
  bool ok() const { return outcome == Outcome::kAccepted; }
};

// `display` is a DISPLAY value: "[host]:number[.screen]" ("unix:" and an empty host mean this
// machine's socket, any other host TCP port 6000 + number).
DisplayProbe ProbeX11Display(std::string_view display, std::chrono::milliseconds timeout);
// `wayland_display` is a WAYLAND_DISPLAY value: a socket name inside `runtime_dir`
// (XDG_RUNTIME_DIR), or an absolute path.
DisplayProbe ProbeWaylandDisplay(std::string_view wayland_display, std::string_view runtime_dir,
                                 std::chrono::milliseconds timeout);

}  // namespace platform
