#include "skinui/x11_window.h"

#include "skinui/app_state.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include <cstring>
#include <vector>

#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#endif

namespace skinui {

#if defined(SDL_VIDEO_DRIVER_X11)

namespace {
bool X11Info(SDL_Window* window, SDL_SysWMinfo* info) {
  SDL_VERSION(&info->version);
  return window && SDL_GetWindowWMInfo(window, info) && info->subsystem == SDL_SYSWM_X11;
}
}  // namespace

void SetX11WindowClass(SDL_Window* window, const std::string& name) {
  SDL_SysWMinfo info;
  if (!X11Info(window, &info)) return;
  XClassHint* hint = XAllocClassHint();
  if (!hint) return;
  std::string res_name = name, res_class = name;
  hint->res_name = res_name.data();
  hint->res_class = res_class.data();
  XSetClassHint(info.info.x11.display, info.info.x11.window, hint);
  XFree(hint);
  XFlush(info.info.x11.display);
}

namespace {
// Xlib calls this after its I/O error handler, instead of exit(1); once it returns, every call
// on the connection fails at once.
void OnConnectionLost(Display* display, void*) {
  const char* name = DisplayString(display);
  NoteDisplayLost(std::string("the X server of DISPLAY=") + (name ? name : "?") + " closed the connection");
}
}  // namespace

// Xlib's default I/O error handler ends the process itself; this one only records the loss,
// so that the connection's exit handler decides.
int OnIoError(Display* display) {
  const char* name = DisplayString(display);
  NoteDisplayLost(std::string("the X server of DISPLAY=") + (name ? name : "?") + " closed the connection");
  return 0;
}

void WatchX11Connection(SDL_Window* window) {
  SDL_SysWMinfo info;
  if (!X11Info(window, &info)) return;
  XSetIOErrorHandler(OnIoError);
  XSetIOErrorExitHandler(info.info.x11.display, OnConnectionLost, nullptr);
}

unsigned long X11WindowId(SDL_Window* window) {
  SDL_SysWMinfo info;
  return X11Info(window, &info) ? info.info.x11.window : 0;
}

namespace {
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }  // a window may go away while we look

bool HasClass(Display* d, Window w, const std::string& name) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  const bool same = (hint.res_name && name == hint.res_name) || (hint.res_class && name == hint.res_class);
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return same;
}
}  // namespace

bool ShowX11WindowOfClass(const std::string& name) {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!driver || std::strcmp(driver, "x11") != 0) return false;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XSetIOErrorExitHandler(d, OnConnectionLost, nullptr);
  auto previous = XSetErrorHandler(IgnoreErrors);
  const Window root = DefaultRootWindow(d);
  // The root's children are the top-level windows, or a window manager's frames with the
  // clients one level further down.
  Window found = 0;
  std::vector<Window> level{root};
  for (int depth = 0; depth < 2 && !found; ++depth) {
    std::vector<Window> next;
    for (Window parent : level) {
      Window root_ret = 0, parent_ret = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d, parent, &root_ret, &parent_ret, &children, &n)) continue;
      for (unsigned i = 0; i < n && !found; ++i) {
        if (HasClass(d, children[i], name)) found = children[i];
        next.push_back(children[i]);
      }
      if (children) XFree(children);
      if (found) break;
    }
    level = std::move(next);
  }
  if (found) {
    XMapRaised(d, found);
    // A window manager activates on request; without one, focus it directly once it is viewable.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = found;
    ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 1;  // from an application
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(d, False);
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, found, &a) && a.map_state == IsViewable)
      XSetInputFocus(d, found, RevertToParent, CurrentTime);
    XSync(d, False);
  }
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return found != 0;
}

std::optional<std::string> ReadXResources() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  XSetIOErrorExitHandler(display, OnConnectionLost, nullptr);
  std::optional<std::string> out;
  if (const char* resources = XResourceManagerString(display)) out = resources;
  XCloseDisplay(display);
  return out;
}

#else

void SetX11WindowClass(SDL_Window*, const std::string&) {}
void WatchX11Connection(SDL_Window*) {}
unsigned long X11WindowId(SDL_Window*) { return 0; }
bool ShowX11WindowOfClass(const std::string&) { return false; }
std::optional<std::string> ReadXResources() { return std::nullopt; }

#endif

}  // namespace skinui
