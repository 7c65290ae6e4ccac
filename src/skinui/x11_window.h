// Inside the toolkit only: what SDL leaves out on X11. Kept apart because Xlib's macros
// clash with the rest of the tree. UI thread only (the calls use SDL's display connection).
#pragma once

#include <optional>
#include <string>

struct SDL_Window;

namespace skinui {

// WM_CLASS (instance and class alike) of the native window, by which the desktop groups,
// names and matches it; set before the window is first mapped. Nothing on other drivers.
void SetX11WindowClass(SDL_Window* window, const std::string& name);
// Keeps a broken connection to the X server (the server ended, the connection dropped) from
// ending the process, as Xlib does by default: the connection of `window` reports the loss
// through NoteDisplayLost instead, and Xlib fails every later call on it. Nothing on other
// drivers.
void WatchX11Connection(SDL_Window* window);
// The X11 window id; 0 on other drivers.
unsigned long X11WindowId(SDL_Window* window);
// Maps, raises and focuses the first top-level window (a window manager's frame's client
// included) whose WM_CLASS instance or class is `name`, whichever program owns it; false when
// there is none or the driver is not X11. Uses a display connection of its own.
bool ShowX11WindowOfClass(const std::string& name);
// The X resources of the display DISPLAY names (what xrdb loaded, RESOURCE_MANAGER of its
// root window); nullopt when the display cannot be opened or carries none. Opens and closes a
// connection of its own, since SDL lends out its one only through a window.
std::optional<std::string> ReadXResources();

}  // namespace skinui
