// Shared by the X11 window tests: one Xvfb server for the whole run (DISPLAY points at it),
// the skin package of the test program loaded and the toolkit started on that display.
#pragma once

#include <string>

#include "skinui/skin_window.h"

namespace skinui_x11 {

// ":N" of the run's X server.
const std::string& Display();

// A window of any layout and class name.
class NamedWindow : public skinui::SkinWindow {
 public:
  NamedWindow(std::string class_name, std::string layout) : class_(std::move(class_name)), layout_(std::move(layout)) {}
  std::string WindowClassName() const override { return class_; }
  std::string LayoutName() const override { return layout_; }

 private:
  std::string class_, layout_;
};

}  // namespace skinui_x11
