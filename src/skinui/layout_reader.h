// Reads a window layout: an XML document whose root `Window` element carries the window's
// geometry, whose `Font` elements number the fonts, and whose single top control is a tree
// of VerticalLayout / HorizontalLayout containers holding Label, Button, Option, Edit and
// Progress controls. Unknown elements or attributes and malformed values are errors, so a
// typing mistake in a layout shows up at once. Pure function of its input; any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "skinui/control.h"
#include "skinui/fonts.h"
#include "skinui/geometry.h"

namespace skinui {

struct WindowAttributes {
  Size size;
  Size min_size;
  Size max_size;              // 0 in a dimension: unlimited
  Rect caption;               // left, top and right insets, and the caption's height
  Size round_corner;          // corner radii of the window's outline
  bool transparent = false;   // pixels outside the outline stay transparent
  bool shadow = false;
  int shadow_size = 0;
  Color shadow_color = 0xFF000000;
  int shadow_darkness = 30;   // 0..100
};

struct Layout {
  WindowAttributes window;
  std::map<int, FontSpec> fonts;
  int default_font = -1;
  std::unique_ptr<Control> root;
};

struct LayoutReadResult {
  std::unique_ptr<Layout> layout;  // null on error
  std::string error;               // what was wrong and where, for the log
};

inline constexpr int kMaxLayoutDepth = 64;
inline constexpr int kMaxLayoutControls = 4096;

LayoutReadResult ReadLayout(std::string_view xml);

}  // namespace skinui
