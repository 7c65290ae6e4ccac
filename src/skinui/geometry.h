// Plain value types of the toolkit: rectangles, paddings and ARGB colours, with the
// parsers for their layout-attribute forms ("16,16,16,0", "#FF0080FF"). Values only; no
// threading concerns.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace skinui {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool Empty() const { return right <= left || bottom <= top; }
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  Rect Intersect(const Rect& o) const;
  Rect Deflate(const struct Padding& p) const;
  bool operator==(const Rect&) const = default;
};

// Space around a control inside its container, or around text inside a control.
struct Padding {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const Padding&) const = default;
};

// 0xAARRGGBB, not premultiplied. Alpha 0 means "no colour".
using Color = uint32_t;

inline uint8_t ColorA(Color c) { return static_cast<uint8_t>(c >> 24); }
inline uint8_t ColorR(Color c) { return static_cast<uint8_t>(c >> 16); }
inline uint8_t ColorG(Color c) { return static_cast<uint8_t>(c >> 8); }
inline uint8_t ColorB(Color c) { return static_cast<uint8_t>(c); }

// "1,2,3" → {1,2,3}; nullopt unless every item is an integer within +-kMaxCoordinate and
// the count is between min_count and max_count.
std::optional<std::vector<int>> ParseIntList(std::string_view text, size_t min_count, size_t max_count);
std::optional<int> ParseInt(std::string_view text);
// "#AARRGGBB", "#RRGGBB" (opaque), "0xAARRGGBB".
std::optional<Color> ParseColor(std::string_view text);
// "true"/"false" (also "1"/"0").
std::optional<bool> ParseBool(std::string_view text);

inline constexpr int kMaxCoordinate = 16384;

}  // namespace skinui
