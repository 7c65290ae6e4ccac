// What a control needs from the window it belongs to: repaint and layout requests, the
// window's font table, and a way to tell the window what the user did with it. SkinWindow
// implements it; controls reach their window only through this interface. UI thread only.
#pragma once

#include <cstdint>

#include "skinui/fonts.h"
#include "skinui/notification.h"

namespace skinui {

class Control;

class ControlHost {
 public:
  // Paint again before the next frame.
  virtual void Invalidate() = 0;
  // Lay the controls out again (and paint) before the next frame.
  virtual void NeedLayout() = 0;
  // Font id of the window's font table; -1 or an unknown id gives the default font.
  virtual FontSpec Font(int id) const = 0;
  // Delivers a notification from `sender` (a control of this window) at once, on this thread.
  virtual void SendNotify(Control* sender, NotifyType type, uintptr_t wparam = 0) = 0;

 protected:
  ControlHost() = default;
  ~ControlHost() = default;
  ControlHost(const ControlHost&) = default;
  ControlHost& operator=(const ControlHost&) = default;
};

}  // namespace skinui
