// frame_probe [--keep] -- COMMAND [ARGS...]
// Starts COMMAND and watches the X display from outside it: the time from just before the
// exec to the first moment a top-level window that appeared after the start shows painted
// content (its pixels are no longer all one colour). Any program's window is measured the
// same way, so the installer can be set beside other programs. Prints one line,
//   first_frame_ms=<ms> window=0x<id> <width>x<height>
// or "first_frame_ms=none" when no window painted within 20 s. Without --keep the command is
// sent SIGTERM once its frame was seen (for a peer that would otherwise wait for a person);
// with --keep the probe waits for it. Exits with the command's exit code (128+signal when
// the probe ended it, 0 then). Needs DISPLAY; no window manager is assumed (top-level windows
// are the root's children). Until a new window is mapped the probe sleeps on the display's
// events; only then does it read the window's pixels, every millisecond, so that it takes
// little from the program it measures.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

double NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }  // windows vanish while we look

std::set<Window> TopLevels(Display* d) {
  std::set<Window> out;
  Window root_ret = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n)) {
    for (unsigned i = 0; i < n; ++i) out.insert(children[i]);
    XFree(children);
  }
  return out;
}

// True when the mapped window shows more than one colour.
bool Painted(Display* d, Window w, int* width, int* height) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width < 8 || a.height < 8) return false;
  XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return false;
  const unsigned long first = XGetPixel(img, 0, 0);
  bool varied = false;
  for (int y = 0; y < a.height && !varied; y += 2)
    for (int x = 0; x < a.width; x += 2)
      if (XGetPixel(img, x, y) != first) {
        varied = true;
        break;
      }
  XDestroyImage(img);
  *width = a.width;
  *height = a.height;
  return varied;
}

}  // namespace

int main(int argc, char** argv) {
  bool keep = false;
  int i = 1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0) keep = true;
    else if (std::strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    } else {
      std::fprintf(stderr, "usage: frame_probe [--keep] -- COMMAND [ARGS...]\n");
      return 2;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: frame_probe [--keep] -- COMMAND [ARGS...]\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "frame_probe: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(IgnoreXErrors);
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  const std::set<Window> before = TopLevels(d);

  const double started = NowMs();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("frame_probe: fork");
    return 2;
  }
  if (pid == 0) {
    execvp(argv[i], argv + i);
    std::perror("frame_probe: exec");
    _exit(127);
  }

  double first_frame = -1;
  Window seen = 0;
  int width = 0, height = 0, status = 0;
  bool ended = false, mapped = false;
  while (NowMs() - started < 20000) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == MapNotify && !before.count(ev.xmap.window)) mapped = true;
    }
    if (!mapped) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, 5);
      continue;
    }
    for (Window w : TopLevels(d)) {
      if (before.count(w)) continue;
      if (Painted(d, w, &width, &height)) {
        first_frame = NowMs() - started;
        seen = w;
        break;
      }
    }
    if (seen) break;
    usleep(1000);
  }
  if (seen)
    std::printf("first_frame_ms=%.1f window=0x%lx %dx%d\n", first_frame, static_cast<unsigned long>(seen), width,
                height);
  else
    std::printf("first_frame_ms=none\n");
  std::fflush(stdout);
  XCloseDisplay(d);

  if (!ended) {
    if (!keep) kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return (!keep && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) ? 0 : 128 + WTERMSIG(status);
}
