// The rounded-rectangle primitives skip the pixels their shape covers whole; what they draw
// must stay pixel for pixel what a coverage computed at every pixel gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "skinui/canvas.h"

namespace {
using skinui::Canvas;
using skinui::Color;
using skinui::Rect;

// Scales all four 8-bit channels by `factor`/256, two lanes at a time: red and blue in place,
// alpha and green shifted down. A factor of 256 keeps a channel, and 128 halves it.
uint32_t ScaleBy(uint32_t premul, uint32_t factor) {
  uint32_t rb = ((premul & 0x00FF00FF) * factor >> 8) & 0x00FF00FF;
  uint32_t ag = (((premul >> 8) & 0x00FF00FF) * factor) & 0xFF00FF00;
  return rb | ag;
}
// Premultiplied source-over. The destination keeps (256 − source alpha)/256 of itself. For
// example, source alpha 0x80 keeps half of `dst`.
uint32_t Over(uint32_t dst, uint32_t src) {
  uint32_t sa = src >> 24;
  if (sa == 255) return src;
  if (sa == 0) return dst;
  return src + ScaleBy(dst, 256 - sa);
}
// Scales the color's alpha by coverage and rounds, then premultiplies. For example, alpha 0xC0 at
// coverage 0.5 gives 96.
uint32_t PremulColor(Color c, float coverage) {
  uint32_t a = static_cast<uint32_t>(std::lround(((c >> 24) & 0xFF) * coverage));
  return skinui::Premultiply((a << 24) | (c & 0xFFFFFF));
}

// The same drawing, one coverage per pixel, on a copy of the canvas's pixels (device units).
struct Reference {
  int width, height;
  std::vector<uint32_t> px;
  Rect clip;
  void Blend(int x, int y, uint32_t s) {
    uint32_t& d = px[static_cast<size_t>(y) * width + x];
    d = Over(d, s);
  }
  void Fill(const Rect& r, int rx, int ry, Color c) {
    // Visits every pixel inside the clip and skips none. The canvas's shortcuts must match this.
    for (int y = clip.top; y < clip.bottom; ++y)
      for (int x = clip.left; x < clip.right; ++x) {
        float cov = skinui::RoundRectCoverage(r, rx, ry, x, y);
        // Full coverage uses the unscaled color, exactly as a pixel the shape covers whole would.
        if (cov >= 1.f) Blend(x, y, skinui::Premultiply(c));
        else if (cov > 0.f) Blend(x, y, PremulColor(c, cov));
      }
  }
  void Stroke(const Rect& r, int rx, int ry, int w, Color c) {
    // The stroke covers what the outer shape covers and the inner shape, inset by `w`, does not.
    // Inner radii shrink by `w`, but not below 0.
    Rect inner{r.left + w, r.top + w, r.right - w, r.bottom - w};
    for (int y = clip.top; y < clip.bottom; ++y)
      for (int x = clip.left; x < clip.right; ++x) {
        float cov = skinui::RoundRectCoverage(r, rx, ry, x, y) -
                    skinui::RoundRectCoverage(inner, std::max(0, rx - w), std::max(0, ry - w), x, y);
        if (cov > 0.f) Blend(x, y, PremulColor(c, std::min(cov, 1.f)));
      }
  }
  void Mask(const Rect& r, int rx, int ry) {
    for (int y = clip.top; y < clip.bottom; ++y)
      for (int x = clip.left; x < clip.right; ++x) {
        float cov = skinui::RoundRectCoverage(r, rx, ry, x, y);
        uint32_t& d = px[static_cast<size_t>(y) * width + x];
        // Outside the shape, pixels are cleared. Partly covered pixels are scaled by coverage ×
        // 256. Fully covered pixels stay as they are.
        if (cov <= 0.f) d = 0;
        else if (cov < 1.f) d = ScaleBy(d, static_cast<uint32_t>(std::lround(cov * 256)));
      }
  }
};

TEST(Canvas, RoundedShapesMatchACoverageTakenAtEveryPixel) {
  struct Case {
    const char* what;
    int scale;
    Rect shape;  // logical
    int rx, ry;
    Rect clip;  // logical; empty: the whole canvas
  } cases[] = {
      {"plain corners", 1, {3, 4, 57, 41}, 6, 6, {}},
      {"elliptic corners at scale 2", 2, {2, 2, 50, 38}, 9, 4, {}},
      {"radii larger than half the shape", 1, {10, 10, 22, 30}, 20, 40, {}},
      {"square corners", 1, {5, 5, 40, 30}, 0, 6, {}},
      {"shape past the canvas edge", 1, {-5, -3, 70, 50}, 8, 8, {}},
      {"clipped", 3, {1, 1, 59, 44}, 7, 7, {12, 5, 40, 30}},
      {"one pixel high", 1, {4, 10, 50, 11}, 3, 3, {}},
      {"radius of one at scale 4", 4, {2, 2, 20, 12}, 1, 1, {}},
  };
  // The fill's alpha is below 255, so the blend with what lies under it is exercised.
  const Color fill = 0xC0336699, line = 0xFF802010;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int step = 0; step < 3; ++step) {
      SCOPED_TRACE(step == 0 ? "fill" : step == 1 ? "stroke" : "mask");
      Canvas canvas(60, 45, c.scale);
      canvas.Clear(0x80FFFFFF);
      // The left half is opaque, while the rest keeps the half-transparent white, so both kinds of
      // background get drawn over.
      canvas.FillRect({0, 0, 30, 45}, 0xFF102030);  // something under the shape
      const int s = canvas.scale();
      // Logical coordinates times the scale, the same way the radii are scaled below.
      const Rect device_shape{c.shape.left * s, c.shape.top * s, c.shape.right * s, c.shape.bottom * s};
      Rect device_clip{0, 0, canvas.width(), canvas.height()};
      if (!c.clip.Empty()) {
        canvas.PushClip(c.clip);
        // The device clip is also limited to the canvas itself.
        device_clip = device_clip.Intersect({c.clip.left * s, c.clip.top * s, c.clip.right * s, c.clip.bottom * s});
      }
      // `px` is the reference's own vector, taken before drawing, so drawing on the canvas cannot
      // change it.
      Reference ref{canvas.width(), canvas.height(), canvas.pixels(), device_clip};
      if (step == 0) {
        canvas.FillRoundRect(c.shape, c.rx, c.ry, fill);
        ref.Fill(device_shape, c.rx * s, c.ry * s, fill);
      } else if (step == 1) {
        canvas.StrokeRoundRect(c.shape, c.rx, c.ry, line);
        // The reference's stroke width is one logical pixel, which is `s` device pixels.
        ref.Stroke(device_shape, c.rx * s, c.ry * s, s, line);
      } else {
        canvas.MaskRoundRect(c.shape, c.rx, c.ry);
        ref.Mask(device_shape, c.rx * s, c.ry * s);
      }
      ASSERT_EQ(canvas.pixels().size(), ref.px.size());
      size_t differing = 0;
      // Counts every differing pixel, not just the first one.
      for (size_t i = 0; i < ref.px.size(); ++i) differing += canvas.pixels()[i] != ref.px[i] ? 1 : 0;
      EXPECT_EQ(differing, 0u);
    }
  }
}

}  // namespace
