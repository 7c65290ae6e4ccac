/*
 * Test helpers for driving windows on X. XvfbServer runs a private X server. Image and the PNG
 * functions load, crop, save and compare RGBA pictures through SDL. XDriver uses its own Xlib
 * connection to one display to read window state (WM_CLASS, mapping, geometry, properties,
 * stacking, focus). It sends input and takes screenshots by running xdotool and import as child
 * processes through RunTool, with DISPLAY set to that display's name. The waiting methods poll at
 * a fixed interval until a deadline. Failures that carry a reason store it in error_, and each
 * later failure overwrites it.
 */
#include "support/x_driver.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace kvtest {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Windows come and go while the tests look at them; a request about a window that has just
// gone is no failure of the test.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

Display* Dpy(_XDisplay* d) { return reinterpret_cast<Display*>(d); }

}  // namespace

XvfbServer::XvfbServer(const std::string& screen, const std::string& dpi, const std::vector<std::string>& extra_args) {
  int fds[2];
  // When the pipe cannot be made, pid_ stays -1 and display_ stays empty, which callers see as a
  // server that did not start.
  if (::pipe(fds) != 0) return;
  const std::string fd = std::to_string(fds[1]);
  // -displayfd makes Xvfb pick a free display number and write it to the pipe's write end, which
  // the child inherits across fork and exec. -nolisten tcp leaves only local connections.
  std::vector<std::string> args{"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-dpi", dpi, "-nolisten", "tcp"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  // In the child, the read end is closed so that only the parent reads. If execvp fails, the child
  // leaves with status 127 without running the parent's exit handlers.
  if (pid_ == 0) {
    ::close(fds[0]);
    ::execvp("Xvfb", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // Xvfb writes its display number once it accepts clients.
  std::string num;
  char c;
  while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') num += c;
  ::close(fds[0]);
  display_ = num.empty() ? "" : ":" + num;
}

XvfbServer::~XvfbServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void XvfbServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Resetting pid_ makes the destructor skip its signal and wait.
  pid_ = -1;
}

Rgba Image::At(int x, int y) const {
  // Coordinates outside the picture give an all-zero Rgba instead of reading past the buffer.
  if (x < 0 || y < 0 || x >= width || y >= height) return {};
  const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

Image Image::Crop(const XRect& r) const {
  Image out;
  // The rectangle is clipped to the picture. For a 100x100 picture, r = {-10, 5, 30, 20} gives x
  // 0..20 and y 5..25, a 20x20 crop.
  int x0 = std::clamp(r.x, 0, width), y0 = std::clamp(r.y, 0, height);
  int x1 = std::clamp(r.x + r.width, 0, width), y1 = std::clamp(r.y + r.height, 0, height);
  out.width = x1 - x0;
  out.height = y1 - y0;
  for (int y = y0; y < y1; ++y) {
    // Each picture row is 4*width bytes, so the crop copies out.width*4 bytes starting at column
    // x0 of row y.
    auto row = rgba.begin() + (static_cast<size_t>(y) * width + x0) * 4;
    out.rgba.insert(out.rgba.end(), row, row + static_cast<size_t>(out.width) * 4);
  }
  return out;
}

std::optional<Image> LoadPng(const fs::path& file) {
  SDL_Surface* loaded = IMG_Load(file.c_str());
  if (!loaded) return std::nullopt;
  // Converting to SDL_PIXELFORMAT_RGBA32 gives bytes in R, G, B, A order in memory, whatever the
  // file's own format.
  SDL_Surface* s = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGBA32, 0);
  SDL_FreeSurface(loaded);
  if (!s) return std::nullopt;
  Image img;
  img.width = s->w;
  img.height = s->h;
  img.rgba.resize(static_cast<size_t>(s->w) * s->h * 4);
  SDL_LockSurface(s);
  // Rows are copied one by one because the surface pitch may be wider than w*4 bytes.
  for (int y = 0; y < s->h; ++y)
    std::memcpy(&img.rgba[static_cast<size_t>(y) * s->w * 4], static_cast<uint8_t*>(s->pixels) + y * s->pitch,
                static_cast<size_t>(s->w) * 4);
  SDL_UnlockSurface(s);
  SDL_FreeSurface(s);
  return img;
}

bool SavePng(const Image& image, const fs::path& file) {
  if (image.width <= 0 || image.height <= 0) return false;
  // The surface wraps this buffer without owning it. The copy gives SDL a writable buffer and
  // stays alive until the surface is freed below.
  std::vector<uint8_t> copy = image.rgba;
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(copy.data(), image.width, image.height, 32, image.width * 4,
                                                      SDL_PIXELFORMAT_RGBA32);
  if (!s) return false;
  bool ok = IMG_SavePNG(s, file.c_str()) == 0;
  SDL_FreeSurface(s);
  return ok;
}

CompareResult CompareImages(const Image& actual, const Image& expected, const CompareOptions& options,
                            const fs::path& diff_file) {
  CompareResult r;
  if (actual.width != expected.width || actual.height != expected.height) {
    r.message = fmt::format("size {}x{} instead of {}x{}", actual.width, actual.height, expected.width, expected.height);
    return r;
  }
  r.total = static_cast<size_t>(actual.width) * actual.height;
  Image diff = actual;
  int worst = 0;
  for (size_t i = 0; i < r.total; ++i) {
    int d = 0;
    // A pixel's difference is its largest channel difference. Expected (100,100,100,255) against
    // actual (110,100,100,255) gives d = 10, which is over the default threshold of 8.
    for (int c = 0; c < 4; ++c) d = std::max(d, std::abs(int(actual.rgba[i * 4 + c]) - int(expected.rgba[i * 4 + c])));
    worst = std::max(worst, d);
    uint8_t* p = &diff.rgba[i * 4];
    if (d > options.channel_threshold) {
      ++r.differing;
      // Differing pixels become opaque red in the diff picture.
      p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 255;
    } else {
      // Matching pixels are faded toward white: 0 becomes 191 and 255 becomes 254, so the red
      // marks stand out.
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(191 + p[c] / 4);
      p[3] = 255;
    }
  }
  // Two 0x0 pictures give a fraction of 0 and so match. With the defaults, a 1280x800 picture
  // (1,024,000 pixels) may have up to 2048 differing pixels.
  const double fraction = r.total ? double(r.differing) / double(r.total) : 0.0;
  r.match = fraction <= options.max_differing_fraction;
  if (!r.match) {
    r.message = fmt::format("{} of {} pixels ({:.3f}%) differ by more than {} (largest difference {}), allowed {:.3f}%",
                            r.differing, r.total, fraction * 100, options.channel_threshold, worst,
                            options.max_differing_fraction * 100);
    if (!diff_file.empty()) {
      // A failed write of the diff picture does not change the result; it only adds a note to the
      // message.
      if (SavePng(diff, diff_file)) r.message += "; diff picture " + diff_file.string();
      else r.message += "; the diff picture could not be written";
    }
  }
  return r;
}

CompareResult ComparePngFiles(const fs::path& actual, const fs::path& expected, const CompareOptions& options,
                              const fs::path& diff_file) {
  auto a = LoadPng(actual);
  auto e = LoadPng(expected);
  if (!a || !e) {
    CompareResult r;
    // Both files are loaded before either is checked. The message names the actual file when it
    // failed, otherwise the expected one.
    r.message = "cannot read " + (!a ? actual : expected).string();
    return r;
  }
  return CompareImages(*a, *e, options, diff_file);
}

XDriver::XDriver(const std::string& display) : name_(display) {
  XSetErrorHandler(IgnoreXErrors);
  // A failed open leaves display_ null. Every method that checks it then returns its empty or
  // false result.
  display_ = reinterpret_cast<_XDisplay*>(XOpenDisplay(display.c_str()));
  if (!display_) error_ = "cannot open display " + display;
}

XDriver::~XDriver() {
  if (display_) XCloseDisplay(Dpy(display_));
}

bool XDriver::RunTool(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_s.emplace_back(*e);
  env_s.push_back("DISPLAY=" + name_);
  std::vector<char*> envp, argv;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = args;
  for (auto& s : args_copy) argv.push_back(s.data());
  argv.push_back(nullptr);
  int err[2];
  // Thanks to O_CLOEXEC, the child keeps no copy of the read end. dup2 onto fd 2 gives the child a
  // standard error without that flag, so the write end survives exec as fd 2.
  if (::pipe2(err, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(err[1]);
  if (rc != 0) {
    ::close(err[0]);
    error_ = fmt::format("cannot start {}: {}", args[0], std::strerror(rc));
    return false;
  }
  // The tools print little; read it all, then reap with the deadline.
  std::string text;
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    char buf[512];
    ssize_t got;
    while ((got = ::read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
    // The pipe is drained each round before the exit check, so a chatty tool cannot block on a
    // full pipe.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ::close(err[0]);
      error_ = fmt::format("{} ran out of time", args[0]);
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  ::close(err[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A tool killed by a signal reports as 128 plus the signal number. SIGKILL (9) shows as 137.
    error_ = fmt::format("{} failed ({}): {}", args[0], WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                         text);
    return false;
  }
  return true;
}

std::optional<std::pair<std::string, std::string>> XDriver::WmClass(XWindowId window) {
  if (!display_) return std::nullopt;
  XClassHint hint{};
  // A window without WM_CLASS makes XGetClassHint return zero. The strings it does return belong
  // to Xlib and are freed with XFree.
  if (!XGetClassHint(Dpy(display_), window, &hint)) return std::nullopt;
  std::pair<std::string, std::string> out{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

bool XDriver::IsMapped(XWindowId window) {
  XWindowAttributes a{};
  // IsViewable needs the window and all its ancestors mapped. A destroyed window makes
  // XGetWindowAttributes fail and so also counts as not mapped.
  return display_ && XGetWindowAttributes(Dpy(display_), window, &a) && a.map_state == IsViewable;
}

bool XDriver::Unmap(XWindowId window) {
  if (!display_) return false;
  XUnmapWindow(Dpy(display_), window);
  // XSync waits until the server has handled the unmap, so a check right after sees it.
  XSync(Dpy(display_), False);
  return true;
}

std::optional<XWindowId> XDriver::FindWindow(const std::string& wm_class) {
  Display* d = Dpy(display_);
  std::vector<Window> pending{DefaultRootWindow(d)};
  // Breadth first: top-level windows, then the clients inside a window manager's frames.
  while (!pending.empty()) {
    Window w = pending.front();
    // Each queued window is taken from the front, which gives breadth-first order. The first match
    // in that order wins.
    pending.erase(pending.begin());
    Window root_ret, parent_ret;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root_ret, &parent_ret, &children, &n)) continue;
    for (unsigned int i = 0; i < n; ++i) {
      auto cls = WmClass(children[i]);
      // A child matches on either WM_CLASS string, but only when it is viewable. An unmapped match
      // is still queued, so its subtree is searched.
      if (cls && (cls->first == wm_class || cls->second == wm_class) && IsMapped(children[i])) {
        Window found = children[i];
        // The children list from XQueryTree is freed on both exits: here and after the loop.
        XFree(children);
        return found;
      }
      pending.push_back(children[i]);
    }
    if (children) XFree(children);
  }
  return std::nullopt;
}

std::optional<XWindowId> XDriver::WaitForWindow(const std::string& wm_class, std::chrono::milliseconds timeout) {
  if (!display_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // FindWindow is retried every 20 ms. The search always runs at least once, even with a zero
    // time-out.
    if (auto w = FindWindow(wm_class)) return w;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  error_ = "no mapped window of class " + wm_class + " on " + name_;
  return std::nullopt;
}

bool XDriver::WaitUntilGone(XWindowId window, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Returns true as soon as IsMapped is false, which covers unmapped, destroyed and no display
  // alike.
  while (IsMapped(window)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      error_ = fmt::format("window 0x{:x} is still shown", window);
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::optional<XRect> XDriver::ClientGeometry(XWindowId window) {
  if (!display_) return std::nullopt;
  Display* d = Dpy(display_);
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, window, &a)) return std::nullopt;
  int x = 0, y = 0;
  Window child;
  // The window's origin is translated to root coordinates, so a window inside a window manager's
  // frame still gets its position on the screen. The size comes from the attributes and leaves out
  // the border.
  if (!XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return std::nullopt;
  return XRect{x, y, a.width, a.height};
}

std::optional<std::vector<unsigned long>> XDriver::CardinalProperty(XWindowId window, const std::string& name) {
  if (!display_) return std::nullopt;
  Display* d = Dpy(display_);
  // With only_if_exists True, XInternAtom gives None when the name was never interned, in which
  // case no window can carry the property.
  Atom prop = XInternAtom(d, name.c_str(), True);
  if (prop == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // A length of 1 << 24 in 32-bit units asks for the whole property in one request. A returned
  // type of None means the window has no such property.
  if (XGetWindowProperty(d, window, prop, 0, 1 << 24, False, AnyPropertyType, &type, &format, &count, &after, &data) !=
          Success ||
      type == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  std::vector<unsigned long> out;
  // Xlib hands 32-bit items back as longs.
  if (format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    // A property of another format yields an empty vector, not nullopt.
    out.assign(items, items + count);
  }
  XFree(data);
  return out;
}

std::vector<XWindowId> XDriver::TopLevelStack() {
  std::vector<XWindowId> out;
  if (!display_) return out;
  Display* d = Dpy(display_);
  Window root_ret, parent_ret;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent_ret, &children, &n)) {
    // XQueryTree lists children from the bottom of the stack to the top, which is the order
    // TopLevelStack promises.
    out.assign(children, children + n);
    if (children) XFree(children);
  }
  return out;
}

bool XDriver::IsAbove(XWindowId upper, XWindowId lower) {
  auto stack = TopLevelStack();
  auto u = std::find(stack.begin(), stack.end(), upper);
  auto l = std::find(stack.begin(), stack.end(), lower);
  // Iterator order is stack order, so the later position is the higher window. A window not found
  // among the root's children makes the result false.
  return u != stack.end() && l != stack.end() && u > l;
}

XWindowId XDriver::FocusedWindow() {
  if (!display_) return 0;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(Dpy(display_), &focus, &revert);
  return focus;
}

bool XDriver::MoveMouse(XWindowId window, int x, int y) {
  // With --sync, xdotool waits until the pointer has arrived. x and y are relative to the window.
  return RunTool({"xdotool", "mousemove", "--sync", "--window", std::to_string(window), std::to_string(x), std::to_string(y)});
}

bool XDriver::Click(XWindowId window, int x, int y, int button) {
  return RunTool({"xdotool", "mousemove", "--sync", "--window", std::to_string(window), std::to_string(x),
                  std::to_string(y), "click", std::to_string(button)});
}

bool XDriver::Type(XWindowId window, const std::string& text) {
  // Each key is followed by a 20 ms pause. "--" ends xdotool's options, so text beginning with "-"
  // is typed and not parsed as an option.
  return RunTool({"xdotool", "windowfocus", "--sync", std::to_string(window), "type", "--delay", "20", "--", text});
}

bool XDriver::Key(XWindowId window, const std::string& keysym) {
  // --clearmodifiers releases modifiers held at the time of the keystroke, so the keysym is sent
  // plain.
  return RunTool({"xdotool", "windowfocus", "--sync", std::to_string(window), "key", "--clearmodifiers", keysym});
}

bool XDriver::DesktopClose(XWindowId window) {
  if (!display_) return false;
  Display* d = Dpy(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  // The client message carries the WM_DELETE_WINDOW atom and CurrentTime in WM_PROTOCOLS form.
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With NoEventMask, the event goes to the client that created the window. A nonzero return only
  // means the event was sent, not that the program closed.
  bool sent = XSendEvent(d, window, False, NoEventMask, &ev) != 0;
  XSync(d, False);
  if (!sent) error_ = "cannot send WM_DELETE_WINDOW";
  return sent;
}

bool XDriver::SetXResources(const std::string& resources) {
  if (!display_) return false;
  Display* d = Dpy(display_);
  // PropModeReplace drops any earlier resources. Programs read them when they connect, so this
  // must come before the program under test starts.
  XChangeProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
  XSync(d, False);
  return true;
}

bool XDriver::Screenshot(XWindowId window, const fs::path& png) {
  // The window id is passed in hex, and the "png:" prefix makes import write PNG whatever the
  // path's extension.
  return RunTool({"import", "-silent", "-window", fmt::format("0x{:x}", window), "png:" + png.string()});
}

std::optional<Image> XDriver::Screenshot(XWindowId window) {
  char tmpl[] = "/tmp/kv-xshot-XXXXXX.png";
  // mkstemps keeps the last 4 characters (".png") and creates the file, which claims the unique
  // name. It is closed so import can overwrite it and is unlinked whether or not loading worked.
  int fd = ::mkstemps(tmpl, 4);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  std::optional<Image> img;
  if (Screenshot(window, fs::path(tmpl))) img = LoadPng(tmpl);
  ::unlink(tmpl);
  return img;
}

CompareResult XDriver::WaitForPicture(XWindowId window, const Image& expected, const CompareOptions& options,
                                      const fs::path& shot_file, const fs::path& diff_file,
                                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::optional<Image> shot = Screenshot(window);
    CompareResult r;
    // Inside the loop no diff file is passed, so early frames that do not match yet write nothing.
    if (shot) r = CompareImages(*shot, expected, options);
    else r.message = "no screenshot: " + error_;
    if (r.match) return r;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (!shot) return r;
      // At the deadline the last screenshot is compared once more, this time with diff_file, so
      // only the final mismatch writes a diff picture.
      r = CompareImages(*shot, expected, options, diff_file);
      if (!shot_file.empty() && SavePng(*shot, shot_file)) r.message += "; screenshot " + shot_file.string();
      return r;
    }
    // Screenshots are retried every 50 ms. A screenshot that fails before the deadline is retried
    // like a mismatch.
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace kvtest
