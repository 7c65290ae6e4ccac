// A decoded picture in premultiplied ARGB, the only pixel form the canvas draws. Images are
// immutable once made and shared between controls with shared_ptr; safe to read from any
// thread. DecodeImage and LoadImageFile may run on any thread (a worker decodes pictures
// before the UI thread shows them).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct SDL_Surface;

namespace skinui {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // premultiplied 0xAARRGGBB, row-major, no gaps

  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

using ImagePtr = std::shared_ptr<const Image>;

// The largest side of a picture DecodeImage accepts.
inline constexpr int kMaxImageSide = 8192;

// Decodes PNG (or any format SDL_image reads) from memory; nullptr when the bytes are not an
// image or the picture is larger than kMaxImageSide pixels a side.
ImagePtr DecodeImage(std::span<const uint8_t> bytes);
// Copies any SDL surface (of any pixel format) into a premultiplied image; nullptr for a null
// surface, when the conversion fails, or, with a `max_side` above 0, when a side is 0 or over
// it. The surface stays the caller's.
ImagePtr ImageFromSurface(SDL_Surface* surface, int max_side = 0);
// Loads a picture file from disk; nullptr when missing or undecodable.
ImagePtr LoadImageFile(const std::string& path);
// Straight-alpha 0xAARRGGBB → premultiplied, and back.
uint32_t Premultiply(uint32_t argb);
uint32_t Unpremultiply(uint32_t pargb);

}  // namespace skinui
