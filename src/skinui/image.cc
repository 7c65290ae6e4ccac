/*
 * Turns SDL surfaces, encoded bytes and files into premultiplied ARGB Images, and converts single
 * pixels between straight and premultiplied alpha. LoadImageFile reads a file into memory and
 * hands it to DecodeImage. DecodeImage decodes it with SDL_image and passes the surface to
 * ImageFromSurface, which converts it to ARGB8888 and premultiplies each pixel.
 */
#include "skinui/image.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace skinui {

// Each channel is scaled by alpha/255, rounded to nearest through the +127: 0x80FF0000 (alpha 128)
// gives red 32767/255 = 128, so 0x80800000. Alpha 0 collapses the whole pixel to 0.
uint32_t Premultiply(uint32_t c) {
  uint32_t a = c >> 24;
  if (a == 255) return c;
  if (a == 0) return 0;
  uint32_t r = ((c >> 16) & 0xFF) * a + 127;
  uint32_t g = ((c >> 8) & 0xFF) * a + 127;
  uint32_t b = (c & 0xFF) * a + 127;
  return (a << 24) | ((r / 255) << 16) | ((g / 255) << 8) | (b / 255);
}

uint32_t Unpremultiply(uint32_t c) {
  uint32_t a = c >> 24;
  if (a == 255 || a == 0) return a == 0 ? 0 : c;
  // Each channel is divided back by alpha with rounding and capped at 255: red 128 at alpha 128
  // gives (32640 + 64) / 128 = 255.
  auto un = [a](uint32_t v) { uint32_t x = (v * 255 + a / 2) / a; return x > 255 ? 255u : x; };
  return (a << 24) | (un((c >> 16) & 0xFF) << 16) | (un((c >> 8) & 0xFF) << 8) | un(c & 0xFF);
}

ImagePtr ImageFromSurface(SDL_Surface* surface, int max_side) {
  if (!surface) return nullptr;
  SDL_Surface* argb = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_ARGB8888, 0);
  if (!argb) return nullptr;
  ImagePtr result;
  // With no limit, any size is copied, including a zero-sized surface; with a limit, both sides
  // must lie between 1 and max_side.
  if (max_side <= 0 || (argb->w > 0 && argb->h > 0 && argb->w <= max_side && argb->h <= max_side)) {
    auto img = std::make_shared<Image>();
    img->width = argb->w;
    img->height = argb->h;
    img->pixels.resize(static_cast<size_t>(argb->w) * argb->h);
    SDL_LockSurface(argb);
    for (int y = 0; y < argb->h; ++y) {
      // Rows are addressed through pitch, since a surface row may be longer than width × 4 bytes.
      auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(argb->pixels) + y * argb->pitch);
      for (int x = 0; x < argb->w; ++x) img->pixels[static_cast<size_t>(y) * argb->w + x] = Premultiply(row[x]);
    }
    SDL_UnlockSurface(argb);
    result = std::move(img);
  }
  SDL_FreeSurface(argb);
  return result;
}

ImagePtr DecodeImage(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return nullptr;
  SDL_RWops* rw = SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
  if (!rw) return nullptr;
  // The 1 hands the RWops to SDL_image to close.
  SDL_Surface* loaded = IMG_Load_RW(rw, 1);
  ImagePtr image = ImageFromSurface(loaded, kMaxImageSide);
  // The decoded surface is only needed for the copy, so it is freed here once ImageFromSurface has
  // made its own converted copy.
  SDL_FreeSurface(loaded);
  return image;
}

ImagePtr LoadImageFile(const std::string& path) {
  // Only plain files of a sane size: a path could name a device or a huge file.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
  auto size = std::filesystem::file_size(path, ec);
  // 32u << 20 is 32 MiB; larger files are refused before anything is read.
  if (ec || size > (32u << 20)) return nullptr;
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return DecodeImage(bytes);
}

}  // namespace skinui
