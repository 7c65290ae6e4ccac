// Where a control of a skin layout lies in a window's client area, computed by the toolkit's
// own layout pass on a headless copy of the layout (the skin package linked into the test),
// so a window test can click the real window's controls where a person would see them.
// Set up the copy as the real window is at that moment (visible cards, client size, padding)
// and ask for the centre of a control. One probe per layout; the thread that made the first
// probe is the toolkit's thread and the only one that may use probes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "skinui/geometry.h"

namespace kvtest {

struct ClientPoint {
  int x = -1, y = -1;
};

class LayoutProbe {
 public:
  // False in ok() when the toolkit cannot start or the layout is missing.
  explicit LayoutProbe(const std::string& layout);
  ~LayoutProbe();
  LayoutProbe(const LayoutProbe&) = delete;
  LayoutProbe& operator=(const LayoutProbe&) = delete;

  bool ok() const;
  // Changes of the copy, as the real window makes them. False for an unknown control.
  bool SetVisible(const std::string& control, bool visible);
  bool SetPadding(const std::string& control, skinui::Padding padding);
  void SetClientSize(int width, int height);

  // The control's rectangle in client coordinates; nullopt when it is unknown or hidden.
  std::optional<skinui::Rect> RectOf(const std::string& control);
  // Its centre; (-1, -1) when it is unknown or hidden.
  ClientPoint CenterOf(const std::string& control);

 private:
  class Window;
  std::unique_ptr<Window> window_;
};

}  // namespace kvtest
