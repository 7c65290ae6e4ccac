/*
 * Implements the rectangle operations and the parsers that turn layout attribute text into
 * integers, integer lists, colours and booleans. The rectangle operations clamp rather than
 * produce negative sizes, and every parser returns nullopt on malformed input, so a caller such as
 * the layout reader can report the bad value.
 */
#include "skinui/geometry.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace skinui {

// Overlap of the two rectangles; when they do not overlap, right or bottom is pulled back to left
// or top, giving a zero-width or zero-height rectangle rather than a negative one.
Rect Rect::Intersect(const Rect& o) const {
  Rect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

// Clamps like Intersect: (0,0,10,10) deflated by 8 on every side gives right 2 and bottom 2, which
// are raised to 8, so the result is (8,8,8,8).
Rect Rect::Deflate(const Padding& p) const {
  Rect r{left + p.left, top + p.top, right - p.right, bottom - p.bottom};
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

// from_chars rejects a leading '+', so it is stripped first; the whole trimmed text must be
// consumed, so "12px" fails.
std::optional<int> ParseInt(std::string_view text) {
  text = base::Trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (value < -kMaxCoordinate || value > kMaxCoordinate) return std::nullopt;
  return value;
}

// Each comma-separated item goes through ParseInt, so spaces around items are allowed, but an
// empty item such as the middle one in "1,,2" fails. The read stops as soon as the count passes
// max_count.
std::optional<std::vector<int>> ParseIntList(std::string_view text, size_t min_count, size_t max_count) {
  std::vector<int> out;
  while (true) {
    size_t comma = text.find(',');
    auto v = ParseInt(text.substr(0, comma));
    if (!v) return std::nullopt;
    out.push_back(*v);
    if (out.size() > max_count) return std::nullopt;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (out.size() < min_count) return std::nullopt;
  return out;
}

std::optional<Color> ParseColor(std::string_view text) {
  text = base::Trim(text);
  if (text.starts_with('#')) {
    text.remove_prefix(1);
  } else if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
  } else {
    return std::nullopt;
  }
  if (text.size() != 6 && text.size() != 8) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Six digits carry no alpha, so they are made opaque: "#0080FF" becomes 0xFF0080FF.
  if (text.size() == 6) value |= 0xFF000000u;
  return value;
}

std::optional<bool> ParseBool(std::string_view text) {
  text = base::Trim(text);
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

}  // namespace skinui
