/*
 * Opens an off-screen EGL display and makes a default OpenGL context current to read the vendor,
 * renderer and version strings. It finds the newest core profile by trying to create core contexts
 * from 4.6 down to 3.2. Objects created here are destroyed before returning, and the display is
 * terminated only when it was opened through a platform-display path. Without EGL support the
 * probe reports failure.
 */
#include "envinfo/opengl_probe.h"

#include <mutex>
#include <string_view>

#include "platform/checked_library.h"

#ifdef KELVANE_HAVE_EGL
#include <EGL/egl.h>
#include <EGL/eglext.h>
#endif

namespace envinfo {

// "4.6.0 Build 31" gives "4.6.0"; a text without a space is returned whole.
std::string OpenGlReleaseNumber(const std::string& v) { return v.substr(0, v.find(' ')); }

#ifdef KELVANE_HAVE_EGL
namespace {

constexpr unsigned kGlVendor = 0x1F00, kGlRenderer = 0x1F01, kGlVersion = 0x1F02;
using GlGetStringFn = const unsigned char* (*)(unsigned);

// Matches whole space-separated names only: "EGL_KHR_x" is not found in "EGL_KHR_x_y", because the
// character after the match is neither a space nor the end.
bool HasExtension(const char* list, const char* name) {
  if (!list) return false;
  std::string_view l(list), n(name);
  for (size_t pos = 0; (pos = l.find(n, pos)) != std::string_view::npos; pos += n.size()) {
    bool start_ok = pos == 0 || l[pos - 1] == ' ';
    bool end_ok = pos + n.size() == l.size() || l[pos + n.size()] == ' ';
    if (start_ok && end_ok) return true;
  }
  return false;
}

// Off-screen displays in the order tried: surfaceless (Mesa: any GPU render node, else the
// software renderer), the first EGL device (drivers without the surfaceless platform),
// then the default display.
EGLDisplay OpenDisplay(bool& own) {
  own = true;
  const char* client_ext = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  auto get_platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  // A display that fails eglInitialize is skipped, and the next kind is tried.
  auto try_init = [](EGLDisplay d) {
    if (d == EGL_NO_DISPLAY) return false;
    EGLint major = 0, minor = 0;
    if (eglInitialize(d, &major, &minor)) return true;
    return false;
  };
  if (get_platform_display && HasExtension(client_ext, "EGL_MESA_platform_surfaceless")) {
    EGLDisplay d = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (try_init(d)) return d;
  }
  auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  if (get_platform_display && query_devices && HasExtension(client_ext, "EGL_EXT_platform_device")) {
    EGLDeviceEXT devices[8];
    EGLint n = 0;
    // At most 8 devices are asked for, and only the first is tried.
    if (query_devices(8, devices, &n) && n > 0) {
      EGLDisplay d = get_platform_display(EGL_PLATFORM_DEVICE_EXT, devices[0], nullptr);
      if (try_init(d)) return d;
    }
  }
  // The window system's display may be in use elsewhere in the process: never terminated.
  own = false;
  EGLDisplay d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (try_init(d)) return d;
  return EGL_NO_DISPLAY;
}

std::string GlString(GlGetStringFn get, unsigned name) {
  const unsigned char* s = get(name);
  return s ? reinterpret_cast<const char*>(s) : std::string();
}

}  // namespace

OpenGlProbeResult ProbeOpenGl() {
  // Probes from different threads run one after another.
  static std::mutex probe_mutex;
  std::lock_guard lock(probe_mutex);
  OpenGlProbeResult r;
  bool own = false;
  EGLDisplay dpy = OpenDisplay(own);
  if (dpy == EGL_NO_DISPLAY) return r;
  auto terminate = [&] {
    if (own) eglTerminate(dpy);
  };
  const char* ext = eglQueryString(dpy, EGL_EXTENSIONS);
  bool surfaceless = HasExtension(ext, "EGL_KHR_surfaceless_context");
  if (!eglBindAPI(EGL_OPENGL_API)) {
    terminate();
    return r;
  }
  // With surfaceless contexts, a surface type of 0 asks for no surface kind. Otherwise the config
  // must support the 1×1 pbuffer created below.
  const EGLint config_attribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE,
                                   surfaceless ? 0 : EGL_PBUFFER_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  if (!eglChooseConfig(dpy, config_attribs, &config, 1, &count) || count < 1) {
    // Drivers with surfaceless contexts may expose no config at all.
    config = nullptr;
    // Without surfaceless support a surface is needed, so a missing config ends the probe.
    if (!surfaceless) {
      terminate();
      return r;
    }
  }
  EGLSurface surface = EGL_NO_SURFACE;
  if (!surfaceless) {
    const EGLint pb[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    surface = eglCreatePbufferSurface(dpy, config, pb);
    if (surface == EGL_NO_SURFACE) {
      terminate();
      return r;
    }
  }
  // The first context: whatever the implementation gives by default, like a plain
  // window-system context.
  EGLContext ctx = eglCreateContext(dpy, config, EGL_NO_CONTEXT, nullptr);
  // The strings are read through this current context. On failure, whatever was created is
  // destroyed, context first.
  if (ctx == EGL_NO_CONTEXT || !eglMakeCurrent(dpy, surface, surface, ctx)) {
    if (ctx != EGL_NO_CONTEXT) eglDestroyContext(dpy, ctx);
    if (surface != EGL_NO_SURFACE) eglDestroySurface(dpy, surface);
    terminate();
    return r;
  }
  // Newest first, so the first context that can be created gives the highest core version. Each is
  // destroyed at once and never made current.
  static const int kCore[][2] = {{4, 6}, {4, 5}, {4, 4}, {4, 3}, {4, 2}, {4, 1}, {4, 0}, {3, 3}, {3, 2}};
  for (const auto& v : kCore) {
    const EGLint attribs[] = {EGL_CONTEXT_MAJOR_VERSION, v[0], EGL_CONTEXT_MINOR_VERSION, v[1],
                              EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    EGLContext core = eglCreateContext(dpy, config, EGL_NO_CONTEXT, attribs);
    if (core != EGL_NO_CONTEXT) {
      r.core_version = std::make_pair(v[0], v[1]);
      eglDestroyContext(dpy, core);
      break;
    }
  }
  auto get = reinterpret_cast<GlGetStringFn>(eglGetProcAddress("glGetString"));
  // Implementations without EGL_KHR_get_all_proc_addresses: the GL library's own symbol.
  // Loaded for this probe only; unloaded after the context is gone.
  platform::CheckedLibrary gl;
  if (!get && (gl.LoadSystem("libOpenGL.so.0") || gl.LoadSystem("libGL.so.1"))) {
    get = reinterpret_cast<GlGetStringFn>(gl.Symbol("glGetString"));
  }
  // ok means glGetString was found and called; the strings themselves may still be empty.
  if (get) {
    r.ok = true;
    r.vendor = GlString(get, kGlVendor);
    r.renderer = GlString(get, kGlRenderer);
    r.version = GlString(get, kGlVersion);
  }
  // The context is released from this thread before it is destroyed, and the thread's EGL state is
  // released last.
  eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(dpy, ctx);
  if (surface != EGL_NO_SURFACE) eglDestroySurface(dpy, surface);
  terminate();
  eglReleaseThread();
  return r;
}

#else

OpenGlProbeResult ProbeOpenGl() { return {}; }

#endif

}  // namespace envinfo
