// Shared by the toolkit tests: the skin package linked into the test program is loaded
// and the toolkit started once for the whole run; TestWindow records what a window sees.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "skinui/control.h"
#include "skinui/skin_window.h"

namespace skinui_test {

struct Seen {
  skinui::NotifyType type;
  std::string sender;
  uintptr_t wparam;
  int selected;  // options: selection at the time of the notification; -1 otherwise
};

class TestWindow : public skinui::SkinWindow {
 public:
  explicit TestWindow(std::string layout) : layout_(std::move(layout)) {}
  std::string WindowClassName() const override { return "skinui_test"; }
  std::string LayoutName() const override { return layout_; }

  std::vector<Seen> seen;
  std::vector<std::pair<uint32_t, uintptr_t>> messages;
  std::function<void(const skinui::Notification&)> on_notify;
  std::function<bool(int)> on_close_request;

 protected:
  void Notify(const skinui::Notification& n) override;
  intptr_t HandleMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled) override;
  bool OnCloseRequest(int code) override { return on_close_request ? on_close_request(code) : true; }

 private:
  std::string layout_;
};

// Centre of a control in window coordinates.
inline std::pair<int, int> Center(const skinui::Control* c) {
  return {(c->pos().left + c->pos().right) / 2, (c->pos().top + c->pos().bottom) / 2};
}

inline const char* kLayouts[] = {"kelvan_install_ui.xml", "kelvan_install_sdk_ui.xml", "kelvan_install_messagebox.xml",
                                 "kelvan_install_feedback_box.xml", "kelvan_folder_chooser.xml"};

}  // namespace skinui_test
