#include "skinui/x11_window.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#if defined(SDL_VIDEO_DRIVER_X11)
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

unsigned long X11WindowId(SDL_Window* window) {
  SDL_SysWMinfo info;
  return X11Info(window, &info) ? info.info.x11.window : 0;
}

std::optional<std::string> ReadXResources() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  std::optional<std::string> out;
  if (const char* resources = XResourceManagerString(display)) out = resources;
  XCloseDisplay(display);
  return out;
}

#else

void SetX11WindowClass(SDL_Window*, const std::string&) {}
unsigned long X11WindowId(SDL_Window*) { return 0; }
std::optional<std::string> ReadXResources() { return std::nullopt; }

#endif

}  // namespace skinui
