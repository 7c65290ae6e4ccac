/*
 * Parses the two sources of the desktop's integer scale: an environment value and the Xft.dpi line
 * of X resources text. ChooseDisplayScale tries the environment value first, then XftDpi on the
 * resources, and otherwise gives 1. The result is always kept within 1..kMaxDisplayScale.
 */
#include "skinui/display_scale.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace skinui {
namespace {

// Strips spaces and tabs at both ends, and also a trailing carriage return so that CRLF text
// parses.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<double> XftDpi(std::string_view resources) {
  constexpr std::string_view kName = "Xft.dpi";
  while (!resources.empty()) {
    const size_t nl = resources.find('\n');
    std::string_view line = resources.substr(0, nl);
    resources = nl == std::string_view::npos ? std::string_view{} : resources.substr(nl + 1);
    line = Trim(line);
    if (!line.starts_with(kName)) continue;
    line = Trim(line.substr(kName.size()));
    // A line like "Xft.dpiX: 1" passes the prefix check but is skipped here, because a colon must
    // follow the name.
    if (!line.starts_with(':')) continue;
    line = Trim(line.substr(1));
    double dpi = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), dpi);
    // The first matching line decides: trailing text or a non-positive value gives nullopt, and
    // later lines are not searched.
    if (ec != std::errc{} || end != line.data() + line.size() || !std::isfinite(dpi) || dpi <= 0) return std::nullopt;
    return dpi;
  }
  return std::nullopt;
}

ScaleChoice ChooseDisplayScale(const char* gdk_scale, std::optional<std::string_view> x_resources) {
  if (gdk_scale && *gdk_scale) {
    std::string_view text(gdk_scale);
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only exact whole numbers of at least 1 count, so "2x" or "1.5" fall through; large values
    // are capped.
    if (ec == std::errc{} && end == text.data() + text.size() && value >= 1)
      return {std::min(value, kMaxDisplayScale), "GDK_SCALE"};
    // A positive number too large for int becomes the maximum scale; a negative one falls through
    // to the resources.
    if (ec == std::errc::result_out_of_range && !text.starts_with('-')) return {kMaxDisplayScale, "GDK_SCALE"};
  }
  if (x_resources) {
    if (auto dpi = XftDpi(*x_resources))
      return {static_cast<int>(std::clamp(std::lround(*dpi / 96.0), 1L, static_cast<long>(kMaxDisplayScale))), "Xft.dpi"};
  }
  return {1, "default"};
}

}  // namespace skinui
