/*
 * Rasterises into one row-major buffer of premultiplied ARGB words at device resolution, scaling
 * logical coordinates before drawing. Most writes go through Blend, a premultiplied source-over. A
 * stack of device clip rectangles, each one intersected with the rectangle below it, bounds every
 * loop. Rounded shapes share RoundRectCoverage for anti-aliased edge pixels and FullRow for spans
 * that are rated 1 without computing a distance.
 */
#include "skinui/canvas.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace skinui {
namespace {

// Multiplies all four channels by factor/256, two at a time. Red and blue sit in separate 16-bit
// lanes, as do alpha and green, and a byte times 256 still fits its lane, so nothing carries
// across. Factor 256 is identity and 128 halves.
inline uint32_t Scale(uint32_t premul, uint32_t factor) {  // factor 0..256
  uint32_t rb = ((premul & 0x00FF00FF) * factor >> 8) & 0x00FF00FF;
  uint32_t ag = (((premul >> 8) & 0x00FF00FF) * factor) & 0xFF00FF00;
  return rb | ag;
}

// Premultiplied source-over: src + dst·(256−sa)/256. Opaque and empty sources skip the arithmetic.
inline uint32_t Over(uint32_t dst, uint32_t src) {
  uint32_t sa = src >> 24;
  if (sa == 255) return src;
  if (sa == 0) return dst;
  return src + Scale(dst, 256 - sa);
}

inline uint32_t PremulColor(Color c, float coverage) {
  // Coverage scales the alpha with rounding: alpha 200 at coverage 0.5 gives 100, and the result
  // is then premultiplied.
  uint32_t a = static_cast<uint32_t>(std::lround(ColorA(c) * coverage));
  return Premultiply((a << 24) | (c & 0xFFFFFF));
}

}  // namespace

// Scale is clamped and negative sizes become 0 before the device sizes use them. Canvas(100, 50,
// 2) holds 200×100 transparent pixels, and its base clip is the whole buffer.
Canvas::Canvas(int width, int height, int scale)
    : scale_(std::clamp(scale, 1, 4)), width_(std::max(0, width) * scale_), height_(std::max(0, height) * scale_),
      pixels_(static_cast<size_t>(width_) * height_, 0), clips_{Rect{0, 0, width_, height_}} {}

Rect Canvas::ToDevice(const Rect& r) const {
  return Rect{r.left * scale_, r.top * scale_, r.right * scale_, r.bottom * scale_};
}

void Canvas::PushClip(const Rect& r) { clips_.push_back(clip().Intersect(ToDevice(r))); }

void Canvas::PopClip() {
  // The base clip is never popped, so clip() always has a rectangle.
  if (clips_.size() > 1) clips_.pop_back();
}

void Canvas::Clear(Color c) { std::fill(pixels_.begin(), pixels_.end(), Premultiply(c)); }

void Canvas::Blend(int x, int y, uint32_t src) {
  // There is no bounds check; callers pass only pixels inside clip(), and clip() stays within the
  // buffer.
  uint32_t& d = pixels_[static_cast<size_t>(y) * width_ + x];
  d = Over(d, src);
}

void Canvas::FillRect(const Rect& r, Color c) { FillDeviceRect(ToDevice(r), c); }

void Canvas::FillDeviceRect(const Rect& r, Color c) {
  if (ColorA(c) == 0) return;
  Rect a = r.Intersect(clip());
  uint32_t p = Premultiply(c);
  for (int y = a.top; y < a.bottom; ++y)
    for (int x = a.left; x < a.right; ++x) Blend(x, y, p);
}

float RoundRectCoverage(const Rect& r, int rx, int ry, int x, int y) {
  if (!r.Contains(x, y)) return 0.f;
  // A radius of 0 or less gives square corners. Radii are capped at half the side so opposite
  // corners cannot overlap.
  if (rx <= 0 || ry <= 0) return 1.f;
  rx = std::min(rx, r.Width() / 2);
  ry = std::min(ry, r.Height() / 2);
  if (rx <= 0 || ry <= 0) return 1.f;
  // Coverage is measured at the pixel centre. A centre outside the corner band in either direction
  // lies on a straight part and counts whole.
  float px = x + 0.5f, py = y + 0.5f;
  float cx, cy;
  if (px < r.left + rx) cx = static_cast<float>(r.left + rx);
  else if (px > r.right - rx) cx = static_cast<float>(r.right - rx);
  else return 1.f;
  if (py < r.top + ry) cy = static_cast<float>(r.top + ry);
  else if (py > r.bottom - ry) cy = static_cast<float>(r.bottom - ry);
  else return 1.f;
  float dx = (px - cx) / rx, dy = (py - cy) / ry;
  float d = std::sqrt(dx * dx + dy * dy);
  // d is the distance from the corner's centre in radii, with 1 on the edge. With rx = ry = 4, d =
  // 1 gives 0.5 and d = 0.75 gives 1.5, which is clamped to 1.
  float cov = (1.f - d) * static_cast<float>(std::min(rx, ry)) + 0.5f;
  return std::clamp(cov, 0.f, 1.f);
}

namespace {
// The pixels [first, second) of row y that RoundRectCoverage finds wholly inside r without
// computing a distance (its straight parts): coverage exactly 1 there. Empty off the rectangle.
std::pair<int, int> FullRow(const Rect& r, int rx, int ry, int y) {
  if (y < r.top || y >= r.bottom || r.Empty()) return {0, 0};
  if (rx <= 0 || ry <= 0) return {r.left, r.right};
  rx = std::min(rx, r.Width() / 2);
  ry = std::min(ry, r.Height() / 2);
  if (rx <= 0 || ry <= 0) return {r.left, r.right};
  if (y >= r.top + ry && y < r.bottom - ry) return {r.left, r.right};
  return {r.left + rx, r.right - rx};
}

// Calls each(x) for the x of [a.left, a.right) outside [skip.first, skip.second).
template <class Each>
void ForRowExcept(const Rect& a, std::pair<int, int> skip, Each&& each) {
  // An empty skip range is moved to the row's end, so the first loop walks the whole row.
  if (skip.second <= skip.first) skip = {a.right, a.right};
  const int first_end = std::min(a.right, skip.first);
  for (int x = a.left; x < first_end; ++x) each(x);
  for (int x = std::max(a.left, skip.second); x < a.right; ++x) each(x);
}
}  // namespace

void Canvas::FillRoundRect(const Rect& logical, int rx, int ry, Color c) {
  if (ColorA(c) == 0) return;
  if (rx <= 0 || ry <= 0) return FillRect(logical, c);
  const Rect r = ToDevice(logical);
  rx *= scale_;
  ry *= scale_;
  Rect a = r.Intersect(clip());
  uint32_t solid = Premultiply(c);
  for (int y = a.top; y < a.bottom; ++y) {
    const std::pair<int, int> full = FullRow(r, rx, ry, y);
    // The full span is blended directly. Only the pixels outside it compute a coverage, and any
    // that still come out at 1 reuse the exact solid colour.
    for (int x = std::max(a.left, full.first); x < std::min(a.right, full.second); ++x) Blend(x, y, solid);
    ForRowExcept(a, full, [&](int x) {
      float cov = RoundRectCoverage(r, rx, ry, x, y);
      if (cov >= 1.f) Blend(x, y, solid);
      else if (cov > 0.f) Blend(x, y, PremulColor(c, cov));
    });
  }
}

void Canvas::StrokeRoundRect(const Rect& logical, int rx, int ry, Color c) {
  if (ColorA(c) == 0) return;
  // The line is one logical pixel: scale_ device pixels wide.
  const Rect r = ToDevice(logical);
  const int w = scale_;
  rx *= scale_;
  ry *= scale_;
  // The inner shape is inset by the line width, and its radii shrink by the same amount, floored
  // at 0. The outline's coverage is outer minus inner; at scale 2 with rx 4, the radii are 8 and 6
  // device pixels.
  Rect inner{r.left + w, r.top + w, r.right - w, r.bottom - w};
  const int irx = std::max(0, rx - w), iry = std::max(0, ry - w);
  Rect a = r.Intersect(clip());
  for (int y = a.top; y < a.bottom; ++y) {
    // Where both shapes cover a pixel whole the line has nothing: the inside is skipped.
    const std::pair<int, int> outer_full = FullRow(r, rx, ry, y), inner_full = FullRow(inner, irx, iry, y);
    const std::pair<int, int> both{std::max(outer_full.first, inner_full.first),
                                   std::min(outer_full.second, inner_full.second)};
    ForRowExcept(a, both, [&](int x) {
      float cov = RoundRectCoverage(r, rx, ry, x, y) - RoundRectCoverage(inner, irx, iry, x, y);
      if (cov > 0.f) Blend(x, y, PremulColor(c, std::min(cov, 1.f)));
    });
  }
}

void Canvas::MaskRoundRect(const Rect& logical, int rx, int ry) {
  const Rect r = ToDevice(logical);
  rx *= scale_;
  ry *= scale_;
  // Walks the whole clip rather than r alone, because everything outside the shape must be
  // cleared. Pixels with no coverage become transparent, and edge pixels are scaled by their
  // coverage.
  Rect a = clip();
  for (int y = a.top; y < a.bottom; ++y) {
    // What the shape covers whole stays as it is.
    ForRowExcept(a, FullRow(r, rx, ry, y), [&](int x) {
      float cov = RoundRectCoverage(r, rx, ry, x, y);
      uint32_t& d = pixels_[static_cast<size_t>(y) * width_ + x];
      if (cov <= 0.f) d = 0;
      else if (cov < 1.f) d = Scale(d, static_cast<uint32_t>(std::lround(cov * 256)));
    });
  }
}

void Canvas::DrawImage(const Image& img, const Rect& dest, uint8_t alpha) { DrawDeviceImage(img, ToDevice(dest), alpha); }

void Canvas::DrawPixels(const Image& img, int x, int y) {
  DrawDeviceImage(img, Rect{x, y, x + img.width, y + img.height}, 255);
}

void Canvas::DrawDeviceImage(const Image& img, const Rect& dest, uint8_t alpha) {
  if (img.width <= 0 || img.height <= 0 || dest.Empty() || alpha == 0) return;
  Rect a = dest.Intersect(clip());
  // Alpha 255 becomes factor 256 so an opaque draw copies pixels exactly. Any other alpha scales
  // by alpha/256.
  uint32_t fa = alpha == 255 ? 256 : alpha;
  if (dest.Width() == img.width && dest.Height() == img.height) {
    for (int y = a.top; y < a.bottom; ++y)
      for (int x = a.left; x < a.right; ++x) {
        uint32_t s = img.At(x - dest.left, y - dest.top);
        Blend(x, y, fa == 256 ? s : Scale(s, fa));
      }
    return;
  }
  // Bilinear sampling on premultiplied pixels, pixel centres aligned.
  float sx = static_cast<float>(img.width) / dest.Width();
  float sy = static_cast<float>(img.height) / dest.Height();
  for (int y = a.top; y < a.bottom; ++y) {
    float fy = (y - dest.top + 0.5f) * sy - 0.5f;
    fy = std::clamp(fy, 0.f, static_cast<float>(img.height - 1));
    int y0 = static_cast<int>(fy);
    int y1 = std::min(y0 + 1, img.height - 1);
    uint32_t wy = static_cast<uint32_t>((fy - y0) * 256);
    for (int x = a.left; x < a.right; ++x) {
      // The mapping aligns pixel centres and is clamped so the border repeats. A 2-pixel-wide
      // image stretched over 4 pixels samples fx 0, 0.25, 0.75 and 1, which gives wx 0, 64, 192
      // and 0.
      float fx = (x - dest.left + 0.5f) * sx - 0.5f;
      fx = std::clamp(fx, 0.f, static_cast<float>(img.width - 1));
      int x0 = static_cast<int>(fx);
      int x1 = std::min(x0 + 1, img.width - 1);
      uint32_t wx = static_cast<uint32_t>((fx - x0) * 256);
      // Interpolating premultiplied values keeps a transparent neighbour from bleeding its colour
      // into the result.
      auto lerp = [](uint32_t p, uint32_t q, uint32_t w) { return Scale(p, 256 - w) + Scale(q, w); };
      uint32_t top = lerp(img.At(x0, y0), img.At(x1, y0), wx);
      uint32_t bottom = lerp(img.At(x0, y1), img.At(x1, y1), wx);
      uint32_t s = lerp(top, bottom, wy);
      Blend(x, y, fa == 256 ? s : Scale(s, fa));
    }
  }
}

void Canvas::DrawCanvas(const Canvas& src, int x, int y) {
  // Only the position is scaled. src is copied at its own device size, so both canvases need the
  // same scale.
  x *= scale_;
  y *= scale_;
  Rect a = Rect{x, y, x + src.width_, y + src.height_}.Intersect(clip());
  for (int yy = a.top; yy < a.bottom; ++yy)
    for (int xx = a.left; xx < a.right; ++xx)
      Blend(xx, yy, src.pixels_[static_cast<size_t>(yy - y) * src.width_ + (xx - x)]);
}

std::vector<uint8_t> Canvas::ToRgba() const {
  std::vector<uint8_t> out(pixels_.size() * 4);
  for (size_t i = 0; i < pixels_.size(); ++i) {
    // Each pixel is unpremultiplied, then laid out as R, G, B, A bytes.
    uint32_t c = Unpremultiply(pixels_[i]);
    out[i * 4 + 0] = static_cast<uint8_t>(c >> 16);
    out[i * 4 + 1] = static_cast<uint8_t>(c >> 8);
    out[i * 4 + 2] = static_cast<uint8_t>(c);
    out[i * 4 + 3] = static_cast<uint8_t>(c >> 24);
  }
  return out;
}

bool Canvas::SavePng(const std::string& path) const {
  if (width_ == 0 || height_ == 0) return false;
  std::vector<uint8_t> rgba = ToRgba();
  // The surface wraps rgba without copying it, so rgba has to outlive the surface until
  // SDL_FreeSurface.
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(rgba.data(), width_, height_, 32, width_ * 4,
                                                      SDL_PIXELFORMAT_RGBA32);
  if (!s) return false;
  bool ok = IMG_SavePNG(s, path.c_str()) == 0;
  SDL_FreeSurface(s);
  return ok;
}

}  // namespace skinui
