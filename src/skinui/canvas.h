// A software drawing surface in premultiplied ARGB. Every window paints into one, whether it
// is shown on screen or written to a PNG, so both show the same pixels. Drawing calls take
// logical pixels; at scale s the surface has s×s device pixels for each of them, and shapes
// are computed at device resolution so their edges stay crisp. One canvas belongs to one
// thread at a time (in practice the UI thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "skinui/geometry.h"
#include "skinui/image.h"

namespace skinui {

class Canvas {
 public:
  // width×height logical pixels at scale (1..4).
  Canvas(int width, int height, int scale = 1);

  // Size of the pixel buffer, in device pixels.
  int width() const { return width_; }
  int height() const { return height_; }
  int scale() const { return scale_; }
  const std::vector<uint32_t>& pixels() const { return pixels_; }

  // Drawing is limited to the intersection of the pushed clip rectangles (logical).
  void PushClip(const Rect& r);
  void PopClip();

  void Clear(Color c = 0);
  void FillRect(const Rect& r, Color c);
  // Anti-aliased rectangle with elliptic corners of radii rx, ry (0 gives square corners).
  void FillRoundRect(const Rect& r, int rx, int ry, Color c);
  // Draws img stretched (bilinear) into dest; alpha 0..255 scales the whole picture.
  void DrawImage(const Image& img, const Rect& dest, uint8_t alpha = 255);
  // Draws img pixel for pixel with its top-left corner at device pixel (x, y): for pictures
  // made at the canvas's resolution, such as text set at the scaled size.
  void DrawPixels(const Image& img, int device_x, int device_y);
  // Fills a rectangle given in device pixels (marks placed by device measurements, such as a
  // caret after text).
  void FillDeviceRect(const Rect& device_rect, Color c);
  // A one-pixel (logical) outline along the inside of the rounded rectangle r.
  void StrokeRoundRect(const Rect& r, int rx, int ry, Color c);
  // Keeps what lies inside the rounded rectangle r and clears the rest, with soft edges.
  void MaskRoundRect(const Rect& r, int rx, int ry);
  // Draws another canvas of the same scale at logical (x, y) with source-over.
  void DrawCanvas(const Canvas& src, int x, int y);

  // Straight-alpha RGBA bytes, row-major, for PNG files and comparisons.
  std::vector<uint8_t> ToRgba() const;
  // Writes the canvas as a 32-bit RGBA PNG; false on failure.
  bool SavePng(const std::string& path) const;

 private:
  void Blend(int x, int y, uint32_t premul_src);
  Rect clip() const { return clips_.back(); }  // device pixels
  Rect ToDevice(const Rect& r) const;
  void DrawDeviceImage(const Image& img, const Rect& device_dest, uint8_t alpha);

  int scale_;
  int width_;  // device pixels
  int height_;
  std::vector<uint32_t> pixels_;
  std::vector<Rect> clips_;
};

// Coverage (0..1) of pixel (x, y) by the rounded rectangle r (all in the same pixels).
float RoundRectCoverage(const Rect& r, int rx, int ry, int x, int y);

}  // namespace skinui
