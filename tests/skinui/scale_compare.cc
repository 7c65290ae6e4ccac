/*
 * Measures how closely a canvas drawn at an integer display scale s matches the same window drawn
 * at scale 1. Each s×s block of the scaled canvas is averaged down to one pixel and compared
 * channel by channel. The file also finds the SDL window behind a toolkit window by its window
 * data.
 */
#include "scale_compare.h"

#include <SDL2/SDL.h>

#include <cstdlib>

#include <fmt/format.h>

namespace skinui_test {

std::string ScaleComparison::Describe() const {
  return fmt::format("same geometry {}, mean channel difference {:.3f}, differing share {:.5f}", same_geometry,
                     mean_difference, differing_share);
}

ScaleComparison CompareWithScaleOne(const skinui::Canvas& scaled, const skinui::Canvas& one) {
  ScaleComparison out;
  const int s = scaled.scale();
  // Geometry is settled before any pixel is read, because the block loop indexes the scaled canvas
  // as exactly s times the scale-1 one. On a mismatch the mean and share stay 0.
  out.same_geometry = one.scale() == 1 && scaled.width() == one.width() * s && scaled.height() == one.height() * s;
  if (!out.same_geometry) return out;
  double total = 0;
  long differing = 0;
  for (int y = 0; y < one.height(); ++y)
    for (int x = 0; x < one.width(); ++x) {
      int worst = 0;
      for (int shift = 0; shift < 32; shift += 8) {
        int sum = 0;
        for (int dy = 0; dy < s; ++dy)
          for (int dx = 0; dx < s; ++dx)
            sum += (scaled.pixels()[static_cast<size_t>(y * s + dy) * scaled.width() + x * s + dx] >> shift) & 0xFF;
        // This is a rounded average. For s=2, a block whose channel sums to 5 gives (5+2)/4 = 1,
        // and one summing to 6 gives 2.
        const int reduced = (sum + s * s / 2) / (s * s);
        const int d = std::abs(reduced - static_cast<int>((one.pixels()[static_cast<size_t>(y) * one.width() + x] >> shift) & 0xFF));
        worst = std::max(worst, d);
        total += d;
      }
      // A pixel counts as differing when its worst channel is off by more than 64.
      if (worst > 64) ++differing;
    }
  const double n = static_cast<double>(one.width()) * one.height();
  out.mean_difference = total / (n * 4);
  out.differing_share = differing / n;
  return out;
}

SDL_Window* SdlWindowOf(const skinui::SkinWindow& w) {
  if (!w.has_native_window()) return nullptr;
  // SDL numbers its windows from 1 and has no list of them; the toolkit marks its own.
  for (uint32_t id = 1; id < 100000; ++id)
    if (SDL_Window* native = SDL_GetWindowFromID(id); native && SDL_GetWindowData(native, "skinui") == &w) return native;
  return nullptr;
}

}  // namespace skinui_test
