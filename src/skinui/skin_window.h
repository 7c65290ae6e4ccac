// A window built from a layout of the skin. A derived class names its layout, reacts to
// control notifications (Notify), to posted messages (HandleMessage) and to close requests
// (OnCloseRequest), and finishes its controls in OnLayoutReady.
//
// Lifetime: the object is created and destroyed by its owner (stack or heap) on the UI
// thread; Create builds the controls, which the window owns until it is destroyed, so
// pointers from FindControl stay valid for the object's whole life, also after it closed.
// Closing destroys only the native window.
//
// Threading: UI thread only, except id(), PostMessage and Close, which any thread may call
// while the object exists and the toolkit is initialised (see app.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "skinui/app.h"
#include "skinui/canvas.h"
#include "skinui/control.h"
#include "skinui/control_host.h"
#include "skinui/layout_reader.h"
#include "skinui/notification.h"

struct SDL_Window;

namespace skinui {

// Message ids in the classic numbering, so window code can keep its WM_USER + n ids.
inline constexpr uint32_t kMsgClose = 0x0010;  // wparam: the close code
inline constexpr uint32_t kMsgUser = 0x0400;

// Result of ShowModal when the window could not run.
inline constexpr int kModalFailed = -1;
// Close code of a window closed because its display went away.
inline constexpr int kClosedDisplayLost = -2;

struct CreateParams {
  SkinWindow* owner = nullptr;  // disabled while this window runs modally; centring target
  std::string title;
  bool visible = false;   // show at once
  bool headless = false;  // no native window even when a display exists
};

class SkinWindow : public ControlHost {
 public:
  SkinWindow();
  virtual ~SkinWindow();
  SkinWindow(const SkinWindow&) = delete;
  SkinWindow& operator=(const SkinWindow&) = delete;

  // The window's class name (on X11 its WM_CLASS), and its layout's member name inside
  // SkinFolder() of the skin.
  virtual std::string WindowClassName() const = 0;
  virtual std::string LayoutName() const = 0;
  virtual std::string SkinFolder() const { return ""; }

  // Reads the layout, builds the controls, creates the native window (hidden unless
  // params.visible; none when headless or without video) and calls OnLayoutReady. False,
  // with the reason in the log, when the layout is missing or malformed or the window was
  // created before.
  bool Create(const CreateParams& params);
  bool created() const { return created_; }
  bool closed() const { return closed_; }
  int close_code() const { return close_code_; }
  WindowId id() const { return id_; }
  bool has_native_window() const { return native_ != nullptr; }
  // The display scale the window is drawn at, fixed when it is created (DisplayScale() then).
  // Everything the window and its controls take or report is in logical pixels; only the
  // native window and the pixels of Render are scale() times larger.
  int scale() const { return scale_; }
  // A device (screen) pixel coordinate of the window in logical pixels.
  int ToLogical(int device) const { return device >= 0 ? device / scale_ : -((-device + scale_ - 1) / scale_); }

  // The control of that name, or nullptr. Find<T> also checks the type (Button, Option,
  // Label, Edit, Progress, Container) and returns nullptr on a mismatch.
  Control* FindControl(std::string_view name) const;
  template <class T>
  T* Find(std::string_view name) const {
    return dynamic_cast<T*>(FindControl(name));
  }
  Control* root() const { return layout_ ? layout_->root.get() : nullptr; }
  const WindowAttributes& attributes() const { return layout_->window; }
  // Font id of the layout's font table; -1 or an unknown id gives the default font.
  FontSpec Font(int id) const override;

  // Native window operations; harmless no-ops without a native window.
  void Show(bool show = true);
  bool shown() const { return shown_; }
  void SetTitle(std::string_view utf8);
  // Window icon from PNG bytes. Create sets the program's icon resource ICON/101 when there is
  // one.
  bool SetIcon(std::span<const uint8_t> png);
  Size client_size() const { return size_; }
  // Resizes the client area (within the layout's min/max sizes) and lays out again.
  void SetClientSize(int width, int height);
  // Centres over the owner, or over the work area of the window's display when it has
  // none, kept inside that work area.
  void CenterWindow();
  // Screen position of the window, in logical pixels like everything else (the screen
  // position divided by scale()); {0,0,w,h} without a native window.
  Rect ScreenRect() const;
  void Minimize();
  bool minimized() const;
  // Shows the window, raises it, asks the desktop to activate it and gives it the keyboard
  // focus.
  void BringToFront();
  // The X11 window id of the native window (a chooser's or dialog's parent); 0 without one or
  // on another video driver.
  unsigned long x11_window() const;
  void SetTopmost(bool topmost);
  // A disabled window ignores mouse, keyboard and close commands from the desktop; posted
  // messages and timers still arrive.
  void EnableWindow(bool enabled);
  bool window_enabled() const { return window_enabled_; }

  // Shows the window and handles events until it closes; returns the close code. The owner
  // is disabled meanwhile, then enabled and brought to the front again.
  int ShowModal();
  // Asks the window to close with code: posts kMsgClose (any thread). OnCloseRequest may
  // refuse.
  void Close(int code = 0);
  bool PostMessage(uint32_t msg, uintptr_t wparam = 0, intptr_t lparam = 0) const;

  // Queues a mouse move, left press and release at logical (x, y) of the client area, as the
  // mouse would deliver them (in device pixels; tests, automation); they are handled by the
  // event loop. False without a native window.
  bool PostClick(int x, int y) const;
  // The same at device pixel (x, y) of the native window, as the desktop reports positions.
  bool PostDeviceClick(int device_x, int device_y) const;
  // Queues typed text (at most 31 bytes) for the control with the keyboard focus. False
  // without a native window or when the text is too long.
  bool PostText(std::string_view utf8) const;
  // Queues the desktop's close command for the window (what the title-bar close or Alt+F4
  // sends); it arrives as a close request with code 0. False without a native window.
  bool PostDesktopClose() const;

  // Starts (or restarts) timer timer_id on control c, firing every interval_ms with a
  // "timer" notification whose wparam is timer_id. False when the window is not open.
  bool SetTimer(Control* c, uint32_t timer_id, uint32_t interval_ms);
  bool KillTimer(Control* c, uint32_t timer_id);

  // Paints the window as it looks now: its client area at scale(), so the canvas has
  // client_size() × scale() pixels.
  Canvas Render();
  bool RenderToPng(const std::string& path);

  // Whether a press at device pixel (x, y) of the native window starts moving the window: a
  // point of the layout's caption area where no control takes the mouse.
  bool StartsWindowMove(int device_x, int device_y) const;

  // The control's side of the window (ControlHost).
  void Invalidate() override { dirty_ = true; }
  void NeedLayout() override { needs_layout_ = true; dirty_ = true; }
  void SendNotify(Control* sender, NotifyType type, uintptr_t wparam = 0) override;
  void EnsureLayout();

 protected:
  // After the controls are built and the native window exists.
  virtual void OnLayoutReady() {}
  virtual void Notify(const Notification& n) {}
  // Every posted message comes here first; set handled to stop the default handling
  // (kMsgClose: the close request).
  virtual intptr_t HandleMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled) { return 0; }
  // A close request (posted kMsgClose or the desktop's close command with code 0). Return
  // false to keep the window open.
  virtual bool OnCloseRequest(int code) { return true; }
  // The native window is gone; the object and its controls remain.
  virtual void OnClosed() {}
  // The window has drawn its first frame for the screen (or tried to, and failed); once.
  virtual void OnFirstFrame() {}
  // The display went away (DisplayLost()); the window cannot be seen or used any more. By
  // default it closes with kClosedDisplayLost, without asking OnCloseRequest. Once per window
  // open at the time.
  virtual void OnDisplayLost();

 private:
  friend class EventDispatch;
  struct TimerRecord {
    Control* control;
    uint32_t timer_id;
    int sdl_timer;
  };

  void Destroy(int code, bool notify);
  void RequestClose(int code);
  void DeliverMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam);
  void DeliverTimer(uint32_t serial);
  void MouseMove(int x, int y);
  void MouseDown(int x, int y);
  void MouseUp(int x, int y);
  void MouseLeftWindow();
  void TextInput(std::string_view utf8);
  void Key(int keycode);
  void SetHot(Control* c);
  void SetFocus(Control* c);
  bool PresentIfDirty();  // true when a frame went to the screen
  bool PresentFrame();
  void KillAllTimers();

  WindowId id_;
  std::unique_ptr<Layout> layout_;
  SkinWindow* owner_ = nullptr;
  SDL_Window* native_ = nullptr;
  Size size_;  // logical
  int scale_ = 1;
  bool created_ = false;
  bool closed_ = false;
  int close_code_ = 0;
  bool shown_ = false;
  bool first_frame_drawn_ = false;
  bool window_enabled_ = true;
  bool dirty_ = true;
  bool needs_layout_ = true;
  Control* hot_ = nullptr;
  Control* capture_ = nullptr;
  Control* focus_ = nullptr;
  uint32_t next_timer_serial_ = 1;
  std::map<uint32_t, TimerRecord> timers_;  // by serial
};

}  // namespace skinui
