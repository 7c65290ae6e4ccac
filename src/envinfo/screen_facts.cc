/*
 * Describes the screen from the X server of $DISPLAY through a lazily loaded libX11, or failing
 * that from the first connected DRM connector with its EDID size, and formats the resulting
 * ScreenInfo as resolution, diagonal and scale texts. ScreenWatch sits between the per-event
 * Query* functions and the probe. It keeps the last ScreenInfo under one mutex and probes on the
 * caller's thread only while nothing is known. After that it refreshes stale answers on a single
 * background thread, which the destructor waits for and joins.
 */
#include "envinfo/screen_facts.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "base/reg_helpers.h"
#include "envinfo/product_keys.h"
#include "platform/checked_library.h"

namespace envinfo {
namespace {

// The few Xlib entry points used here; a Display is only passed around. The library is
// loaded on first use and unloaded when the process's statics are destroyed, after the
// threads that read the screen have been joined.
struct XlibApi {
  platform::CheckedLibrary lib;
  void* (*open)(const char*) = nullptr;
  int (*close)(void*) = nullptr;
  int (*default_screen)(void*) = nullptr;
  int (*width)(void*, int) = nullptr;
  int (*height)(void*, int) = nullptr;
  int (*width_mm)(void*, int) = nullptr;
  int (*height_mm)(void*, int) = nullptr;
  char* (*resources)(void*) = nullptr;
  bool ok = false;
};

// Symbols are resolved once under call_once. If the library or any symbol is missing, ok stays
// false for the rest of the process, because the && chain stops at the first missing symbol and
// leaves the later pointers null. Callers must therefore check ok before calling any pointer.
const XlibApi& Xlib() {
  static XlibApi api;
  static std::once_flag once;
  std::call_once(once, [] {
    if (!api.lib.LoadSystem("libX11.so.6")) return;
    auto sym = [](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(api.lib.Symbol(name));
      return fn != nullptr;
    };
    api.ok = sym(api.open, "XOpenDisplay") && sym(api.close, "XCloseDisplay") &&
             sym(api.default_screen, "XDefaultScreen") && sym(api.width, "XDisplayWidth") &&
             sym(api.height, "XDisplayHeight") && sym(api.width_mm, "XDisplayWidthMM") &&
             sym(api.height_mm, "XDisplayHeightMM") && sym(api.resources, "XResourceManagerString");
  });
  return api;
}

}  // namespace

// Looks for the first line starting with "Xft.dpi:" and decides on that line alone.
// "Xft.dpi:\t120" gives 120, while "120x", an empty value, 0, or anything of 10000 or more gives
// nullopt without searching further.
std::optional<double> XftDpiFromResources(std::string_view res) {
  size_t pos = 0;
  while (pos < res.size()) {
    size_t nl = res.find('\n', pos);
    std::string line(
        base::Trim(res.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos), base::kLineBlanks));
    pos = nl == std::string_view::npos ? res.size() : nl + 1;
    if (!line.starts_with("Xft.dpi:")) continue;
    std::string value(base::Trim(std::string_view(line).substr(8), base::kLineBlanks));
    char* end = nullptr;
    double dpi = std::strtod(value.c_str(), &end);
    if (end != value.c_str() && *end == '\0' && dpi > 0 && dpi < 10000) return dpi;
    return std::nullopt;
  }
  return std::nullopt;
}

// Returns found=false when DISPLAY is unset or empty, when libX11 cannot be used, or when the
// connection fails. Once connected, found is set, and a missing or unusable Xft.dpi gives 96.
ScreenInfo ReadX11Screen() {
  ScreenInfo s;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return s;
  const XlibApi& x = Xlib();
  if (!x.ok) return s;
  void* dpy = x.open(display);
  if (!dpy) return s;
  int scr = x.default_screen(dpy);
  s.found = true;
  s.width = x.width(dpy, scr);
  s.height = x.height(dpy, scr);
  s.width_mm = x.width_mm(dpy, scr);
  s.height_mm = x.height_mm(dpy, scr);
  const char* res = x.resources(dpy);
  s.logical_dpi = XftDpiFromResources(res ? res : "").value_or(96.0);
  x.close(dpy);
  return s;
}

// Checks the 8-byte EDID header, then reads the image size in centimetres: bytes 21 = 53 and 22 =
// 30 give 530 x 300 mm.
std::optional<std::pair<int, int>> EdidImageSizeMm(std::span<const uint8_t> edid) {
  static const uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (edid.size() < 128) return std::nullopt;
  for (int i = 0; i < 8; ++i) {
    if (edid[i] != kHeader[i]) return std::nullopt;
  }
  int w = edid[21], h = edid[22];
  if (w == 0 || h == 0) return std::nullopt;  // a projector, or an aspect ratio only
  return std::make_pair(w * 10, h * 10);
}

// List returns names sorted, so the first connected connector by name wins. A connector is skipped
// when its status or modes file is missing, or when its first mode does not begin with two
// positive numbers. "1920x1080" gives 1920 x 1080, and without a usable EDID the physical size
// stays 0.
ScreenInfo ReadDrmScreen(const SystemFiles& files) {
  ScreenInfo s;
  const std::string dir = "/sys/class/drm";
  for (const auto& name : files.List(dir)) {
    // Connectors are "card0-HDMI-A-1"; the cards themselves have no dash.
    if (!name.starts_with("card") || name.find('-') == std::string::npos) continue;
    std::string base = dir + "/" + name;
    if (files.ReadLine(base + "/status").value_or("") != "connected") continue;
    auto modes = files.ReadLine(base + "/modes");
    if (!modes) continue;
    int w = 0, h = 0;
    char tail = 0;
    if (std::sscanf(modes->c_str(), "%dx%d%c", &w, &h, &tail) < 2 || w <= 0 || h <= 0) continue;
    s.found = true;
    s.width = w;
    s.height = h;
    if (auto edid = files.Read(base + "/edid", 32768)) {
      auto size = EdidImageSizeMm(std::span(reinterpret_cast<const uint8_t*>(edid->data()), edid->size()));
      if (size) {
        s.width_mm = size->first;
        s.height_mm = size->second;
      }
    }
    return s;
  }
  return s;
}

ScreenInfo QueryScreen() {
  ScreenInfo s = ReadX11Screen();
  if (s.found) return s;
  return ReadDrmScreen(SystemFiles::Real());
}

std::string ScreenResolutionText(const ScreenInfo& s) {
  if (!s.found) return "0x0";
  return fmt::format("{}x{}", s.width, s.height);
}

// A found screen with no physical size (0 from the X server, or a connector without an EDID size)
// prints "0.0". For 530 x 300 mm, sqrt(370900) ≈ 609.0 mm, divided by 25.4 ≈ 23.98, printed as
// "24.0".
std::string ScreenInchesText(const ScreenInfo& s) {
  if (!s.found) return "-1";
  double diag = std::sqrt(double(s.width_mm) * s.width_mm + double(s.height_mm) * s.height_mm) / 25.4;
  return fmt::format("{:.1f}", diag);
}

std::string DpiScaleText(const ScreenInfo& s, const std::string& current_dpi_setting) {
  if (!current_dpi_setting.empty()) return current_dpi_setting;
  if (!s.found) return "0.00";
  return fmt::format("{:.2f}", s.logical_dpi.value_or(96.0) / 96.0);
}

ScreenWatch::ScreenWatch(Probe probe, std::chrono::milliseconds max_age, Clock clock)
    : probe_(std::move(probe)), max_age_(max_age), clock_(std::move(clock)) {}

// WaitIdle comes first so that a running refresher, which captures this, has finished with the
// members before the thread is joined and they are destroyed.
ScreenWatch::~ScreenWatch() {
  WaitIdle();
  if (refresher_.joinable()) refresher_.join();
}

std::chrono::steady_clock::time_point ScreenWatch::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Two concurrent first callers may both probe. The first to relock stores its answer, and the
// other returns that stored answer and discards its own. Later calls return the cached value at
// once, even when it is stale, and start at most one refresher while refreshing_ is set.
ScreenInfo ScreenWatch::Get() {
  std::unique_lock lock(mu_);
  if (!last_) {
    // Nothing known yet: ask here, outside the lock; a concurrent first caller may ask too.
    lock.unlock();
    ScreenInfo s = probe_();
    lock.lock();
    if (!last_) {
      last_ = s;
      asked_at_ = Now();
    }
    return *last_;
  }
  // asked_at_ is stamped when a probe finishes, so the age counts from the end of the last probe.
  // With System's 2 s, a Get 2.5 s later starts a refresh but still returns the old value.
  if (!refreshing_ && Now() - asked_at_ > max_age_) {
    // The previous refresher has finished its work under this lock; joining it is immediate.
    if (refresher_.joinable()) refresher_.join();
    refreshing_ = true;
    refresher_ = std::thread([this] {
      ScreenInfo s = probe_();
      std::lock_guard done(mu_);
      last_ = s;
      asked_at_ = Now();
      refreshing_ = false;
      idle_cv_.notify_all();
    });
  }
  return *last_;
}

void ScreenWatch::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return !refreshing_; });
}

std::shared_ptr<ScreenWatch> ScreenWatch::System() {
  return std::make_shared<ScreenWatch>(&QueryScreen, std::chrono::seconds(2));
}

std::string QueryScreenResolution(ScreenWatch& watch) { return ScreenResolutionText(watch.Get()); }
std::string QueryScreenInches(ScreenWatch& watch) { return ScreenInchesText(watch.Get()); }
// A non-empty "CurrentDpi" setting is returned without touching the watch, so no probe runs.
// Otherwise an empty setting is passed, so the scale comes from the screen.
std::string QueryDpiScale(ScreenWatch& watch) {
  std::string setting = base::reg::ReadString(base::reg::kHKCU, keys::kStoreSettings, "CurrentDpi");
  if (!setting.empty()) return setting;
  return DpiScaleText(watch.Get(), {});
}

}  // namespace envinfo
