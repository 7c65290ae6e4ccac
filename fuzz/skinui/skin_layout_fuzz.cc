// Layout reader: any bytes either fail with a reason or give a control tree that can be laid
// out, searched and hit-tested.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "skinui/control.h"
#include "skinui/layout_reader.h"
#include "skinui/skin.h"

namespace {
// Image names in a layout are looked up in the current skin; an empty one (no archive, no
// resource folder) answers "no such image", which is all the reader needs.
skinui::Skin g_skin;
skinui::Skin::Scope g_skin_scope(g_skin);
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skinui::LayoutReadResult result = skinui::ReadLayout(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!result.layout) {
    if (result.error.empty()) __builtin_trap();
    return 0;
  }
  const skinui::Size s = result.layout->window.size;
  skinui::Control* root = result.layout->root.get();
  root->Layout(skinui::Rect{0, 0, s.width, s.height});
  for (int y = 0; y < s.height; y += 37)
    for (int x = 0; x < s.width; x += 41) root->HitTest(x, y);
  root->FindByName("close_btn");
  return 0;
}
