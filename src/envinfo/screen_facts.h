// The screen: size in pixels, physical diagonal and the desktop's scale factor. The X11
// server of $DISPLAY answers when there is one (libX11 is loaded at run time, so the
// program also runs where it is not installed); otherwise the first connected DRM
// connector (its preferred mode and the size in its EDID). QueryScreen asks on each call;
// the Query*Text functions of the per-event getters read a ScreenWatch. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "envinfo/system_files.h"

namespace envinfo {

struct ScreenInfo {
  bool found = false;     // some source described a screen
  int width = 0;          // pixels
  int height = 0;
  int width_mm = 0;       // physical size; 0 when unknown
  int height_mm = 0;
  std::optional<double> logical_dpi;  // the desktop's font DPI (X11 Xft.dpi, else 96)
};

// The X11 screen of $DISPLAY; found=false without a display or libX11.
ScreenInfo ReadX11Screen();
// The first connected connector of /sys/class/drm: its first mode and the EDID size.
ScreenInfo ReadDrmScreen(const SystemFiles& files);
// X11 first, then DRM.
ScreenInfo QueryScreen();

// Physical image size (mm) from bytes 21 and 22 of an EDID block (centimetres); nullopt
// when the block is short, has no EDID header or gives no size.
std::optional<std::pair<int, int>> EdidImageSizeMm(std::span<const uint8_t> edid);
// "Xft.dpi:\t120" in an X resource string → 120.
std::optional<double> XftDpiFromResources(std::string_view resources);

// "1920x1080"; "0x0" when no screen was found.
std::string ScreenResolutionText(const ScreenInfo& s);
// Diagonal in inches "{:.1f}"; "-1" when no screen was found.
std::string ScreenInchesText(const ScreenInfo& s);
// `current_dpi_setting` when not empty, else logical DPI / 96 "{:.2f}" ("1.25");
// "0.00" when no screen was found.
std::string DpiScaleText(const ScreenInfo& s, const std::string& current_dpi_setting);

// The screen as the per-event getters see it. Asking the display server takes milliseconds
// (a new connection each time) while the screen rarely changes, so the last answer is kept:
// the first Get asks on the caller's thread; a Get that finds the answer older than max_age
// returns it at once and has one background thread ask again. Thread-safe; the destructor
// waits for a question in progress. Whoever builds it owns that thread (the installer's
// LibraryObjects keeps the one of a run).
class ScreenWatch {
 public:
  using Probe = std::function<ScreenInfo()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ScreenWatch(Probe probe, std::chrono::milliseconds max_age, Clock clock = {});
  ~ScreenWatch();
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;

  ScreenInfo Get();
  // Waits until no background question is running (for tests).
  void WaitIdle();

  // QueryScreen, asked again at most every 2 seconds.
  static std::shared_ptr<ScreenWatch> System();

 private:
  std::chrono::steady_clock::time_point Now() const;

  Probe probe_;
  std::chrono::milliseconds max_age_;
  Clock clock_;
  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::optional<ScreenInfo> last_;
  std::chrono::steady_clock::time_point asked_at_;
  bool refreshing_ = false;
  std::thread refresher_;
};

// The per-event texts from `watch`.
std::string QueryScreenResolution(ScreenWatch& watch);
std::string QueryScreenInches(ScreenWatch& watch);
// Reads the store's "CurrentDpi" setting (HKCU) first.
std::string QueryDpiScale(ScreenWatch& watch);

}  // namespace envinfo
