// What controls tell their window: clicks, selection changes, timer expiries and text
// edits. Delivered synchronously on the UI thread to SkinWindow::Notify.
#pragma once

#include <cstdint>
#include <string_view>

namespace skinui {

class Control;

enum class NotifyType { kClick, kSelectChanged, kTimer, kTextChanged, kReturn };

// "click", "selectchanged", "timer", "textchanged", "return".
std::string_view NotifyTypeName(NotifyType type);

struct Notification {
  NotifyType type = NotifyType::kClick;
  Control* sender = nullptr;  // owned by the window; valid while the window object lives
  uintptr_t wparam = 0;       // the timer id for kTimer
};

}  // namespace skinui
