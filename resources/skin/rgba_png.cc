// Build helper of the skin package: rewrites a PNG as 32-bit RGBA (rsvg-convert writes
// opaque pictures without an alpha channel). Usage: kv_skin_rgba IN.png OUT.png
#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kv_skin_rgba IN.png OUT.png\n");
    return 2;
  }
  SDL_Surface* in = IMG_Load(argv[1]);
  if (!in) {
    std::fprintf(stderr, "kv_skin_rgba: cannot read %s: %s\n", argv[1], IMG_GetError());
    return 1;
  }
  SDL_Surface* rgba = SDL_ConvertSurfaceFormat(in, SDL_PIXELFORMAT_RGBA32, 0);
  SDL_FreeSurface(in);
  if (!rgba || IMG_SavePNG(rgba, argv[2]) != 0) {
    std::fprintf(stderr, "kv_skin_rgba: cannot write %s: %s\n", argv[2], IMG_GetError());
    return 1;
  }
  SDL_FreeSurface(rgba);
  return 0;
}
