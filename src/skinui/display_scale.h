// The desktop's integer display scale (1 on ordinary screens, 2 on most high-density ones),
// decided once when the toolkit starts: windows keep their layouts in logical pixels and are
// drawn and shown that many times larger. Pure functions; no threading concerns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace skinui {

inline constexpr int kMaxDisplayScale = 4;

struct ScaleChoice {
  int scale = 1;
  std::string source;  // "GDK_SCALE", "Xft.dpi" or "default", for the log
};

// GDK_SCALE when it is a whole number of at least 1 (kept to kMaxDisplayScale); otherwise
// Xft.dpi of the X resources (the RESOURCE_MANAGER text of the display, nullopt without one)
// as round(dpi / 96) kept to 1..kMaxDisplayScale; otherwise 1. Malformed values are skipped,
// never guessed at.
ScaleChoice ChooseDisplayScale(const char* gdk_scale, std::optional<std::string_view> x_resources);

// The Xft.dpi value of X resources text ("Xft.dpi:\t192"), or nullopt when it has none or
// it is not a positive number.
std::optional<double> XftDpi(std::string_view x_resources);

}  // namespace skinui
