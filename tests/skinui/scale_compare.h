// Shared by the toolkit's and the installer windows' tests of display scales: a window drawn
// at scale s set against the same window at scale 1, and the native SDL window behind a
// toolkit window. UI thread.
#pragma once

#include <string>

#include "skinui/canvas.h"
#include "skinui/skin_window.h"

struct SDL_Window;

namespace skinui_test {

// The scaled canvas reduced s:1 (each s×s block averaged) against the scale-1 canvas.
struct ScaleComparison {
  bool same_geometry = false;   // the scaled canvas is exactly s times the size
  double mean_difference = 0;   // per channel, 0..255
  double differing_share = 0;   // pixels with a channel off by more than 64
  std::string Describe() const;
};
ScaleComparison CompareWithScaleOne(const skinui::Canvas& scaled, const skinui::Canvas& one);

// Sets the display scale for windows created while it lives; back to 1 afterwards.
class ScaleScope {
 public:
  explicit ScaleScope(int scale) { skinui::SetDisplayScale(scale); }
  ~ScaleScope() { skinui::SetDisplayScale(1); }
  ScaleScope(const ScaleScope&) = delete;
  ScaleScope& operator=(const ScaleScope&) = delete;
};

// The SDL window of a toolkit window with a native window; nullptr without one.
SDL_Window* SdlWindowOf(const skinui::SkinWindow& w);

}  // namespace skinui_test
