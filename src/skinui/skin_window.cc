/*
 * Implements the skinned window. Create reads the layout named by the derived class from the
 * current Skin, builds the control tree, registers the window's id in the shared AppState and,
 * when video is available, creates a borderless SDL window scaled by the display scale. Private
 * input handlers, called from event dispatch, keep track of the hot, captured and focused controls
 * and forward input to them. Timers and posted messages go through the SDL event queue and come
 * back on the UI thread. Painting is lazy: Invalidate and NeedLayout only set flags, and
 * PresentIfDirty later renders, flattens and copies the frame to the native surface.
 */
#include "skinui/skin_window.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>

#include <algorithm>

#include "base/logger.h"
#include "platform/resources.h"
#include "skinui/app_state.h"
#include "skinui/edit.h"
#include "skinui/skin.h"
#include "skinui/x11_window.h"

namespace skinui {
namespace {

// The timer fires off the UI thread, so it only queues an event carrying the packed window id and
// serial; returning the interval makes SDL fire again.
Uint32 TimerCallback(Uint32 interval, void* param) {
  // Runs on SDL's timer thread: only queue the expiry.
  AppState& st = State();
  SDL_Event ev{};
  ev.type = st.timer_event;
  ev.user.data1 = param;
  PushEvent(ev);
  return interval;
}

// SDL asks this for every press; a draggable answer lets the desktop move the borderless window.
SDL_HitTestResult HitTestCallback(SDL_Window*, const SDL_Point* p, void* data) {
  auto* w = static_cast<SkinWindow*>(data);
  return w && w->StartsWindowMove(p->x, p->y) ? SDL_HITTEST_DRAGGABLE : SDL_HITTEST_NORMAL;
}

}  // namespace

// Ids come from a shared atomic counter, so each window object gets its own even when windows are
// made on different threads.
SkinWindow::SkinWindow() : id_(State().next_id.fetch_add(1)) {}

SkinWindow::~SkinWindow() {
  // notify is false, so OnClosed is not called while the object is being destroyed.
  if (created_ && !closed_) Destroy(0, false);
}

bool SkinWindow::Create(const CreateParams& params) {
  if (created_) return false;
  std::string folder = SkinFolder();
  // With folder "setup" and layout "main.xml" the member read is "setup/main.xml"; without a
  // folder it is just "main.xml".
  std::string member = folder.empty() ? LayoutName() : folder + "/" + LayoutName();
  auto bytes = Skin::Current().ReadMember(member);
  if (!bytes) {
    KLOG("skin layout {} of {} not found", member, WindowClassName());
    return false;
  }
  LayoutReadResult read = ReadLayout(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!read.layout) {
    KLOG("skin layout {} unreadable: {}", member, read.error);
    return false;
  }
  layout_ = std::move(read.layout);
  layout_->root->AttachTo(this, nullptr);
  size_ = layout_->window.size;
  scale_ = DisplayScale();
  owner_ = params.owner;
  created_ = true;
  AppState& st = State();
  // The window is listed by id here; the live set below is also touched under live_mu, so it is
  // guarded by that lock.
  st.windows[id_] = this;
  {
    std::lock_guard lk(st.live_mu);
    st.live.insert(id_);
  }
  if (st.video && !params.headless && !st.display_lost) {
    // The native window, its size limits and every position SDL reports are in device pixels.
    native_ = SDL_CreateWindow(params.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, size_.width * scale_,
                               size_.height * scale_, SDL_WINDOW_BORDERLESS | SDL_WINDOW_HIDDEN);
    if (native_) {
      SDL_SetWindowData(native_, "skinui", this);
      SDL_SetWindowHitTest(native_, HitTestCallback, this);
      const WindowAttributes& a = layout_->window;
      // A limit is set only when both of its dimensions are positive; a layout max of 800×600 at
      // scale 2 gives 1600×1200 device pixels.
      if (a.max_size.width > 0 && a.max_size.height > 0)
        SDL_SetWindowMaximumSize(native_, a.max_size.width * scale_, a.max_size.height * scale_);
      if (a.min_size.width > 0 && a.min_size.height > 0)
        SDL_SetWindowMinimumSize(native_, a.min_size.width * scale_, a.min_size.height * scale_);
      if (owner_ && owner_->native_) SDL_SetWindowModalFor(native_, owner_->native_);
      // SDL replaces the native window the first time it makes an accelerated framebuffer
      // for it; made now, so that what is set on the window below stays on the one shown.
      SDL_GetWindowSurface(native_);
      // The program's icon (resource ICON/101, a PNG) when it carries one.
      if (auto icon = platform::FindResource("ICON", 101); !icon.empty() && !SetIcon(icon))
        KLOG("window icon of {} unreadable", WindowClassName());
      // These calls act on the native window made final by the surface request above.
      SetX11WindowClass(native_, WindowClassName());
      WatchX11Connection(native_);
    } else {
      KLOG("native window for {} not created: {}", WindowClassName(), SDL_GetError());
    }
  }
  OnLayoutReady();
  if (params.visible) Show(true);
  return true;
}

Control* SkinWindow::FindControl(std::string_view name) const {
  if (name.empty() || !root()) return nullptr;
  return root()->FindByName(name);
}

FontSpec SkinWindow::Font(int id) const {
  if (!layout_) return FontSpec{};
  auto it = layout_->fonts.find(id);
  // Falls back to the layout's default font, and to an empty FontSpec when that is missing too.
  if (it == layout_->fonts.end()) it = layout_->fonts.find(layout_->default_font);
  return it == layout_->fonts.end() ? FontSpec{} : it->second;
}

void SkinWindow::Show(bool show) {
  if (!created_ || closed_) return;
  shown_ = show;
  if (native_) {
    if (show) SDL_ShowWindow(native_);
    else SDL_HideWindow(native_);
  }
  // Marks the window for drawing so the next present shows current content.
  dirty_ = true;
}

void SkinWindow::SetTitle(std::string_view utf8) {
  if (native_) SDL_SetWindowTitle(native_, std::string(utf8).c_str());
}

bool SkinWindow::SetIcon(std::span<const uint8_t> png) {
  if (!native_ || png.empty()) return false;
  SDL_RWops* rw = SDL_RWFromConstMem(png.data(), static_cast<int>(png.size()));
  SDL_Surface* icon = rw ? IMG_Load_RW(rw, 1) : nullptr;
  if (!icon) return false;
  SDL_SetWindowIcon(native_, icon);
  SDL_FreeSurface(icon);
  return true;
}

void SkinWindow::SetClientSize(int width, int height) {
  if (!layout_) return;
  const WindowAttributes& a = layout_->window;
  // Maximum first, then minimum and 1, so the minimum wins when the two conflict: with max width
  // 800, a request of 1000 gives 800 and a request of -5 with no minimum gives 1.
  if (a.max_size.width > 0) width = std::min(width, a.max_size.width);
  if (a.max_size.height > 0) height = std::min(height, a.max_size.height);
  width = std::max({width, a.min_size.width, 1});
  height = std::max({height, a.min_size.height, 1});
  size_ = Size{width, height};
  if (native_) SDL_SetWindowSize(native_, width * scale_, height * scale_);
  // Controls are laid out again on the next EnsureLayout, not here.
  NeedLayout();
}

void SkinWindow::CenterWindow() {
  if (!native_) return;
  int display = SDL_GetWindowDisplayIndex(owner_ && owner_->native_ ? owner_->native_ : native_);
  SDL_Rect area{0, 0, 0, 0};
  // Without a usable display area the window stays where it is.
  if (display < 0 || SDL_GetDisplayUsableBounds(display, &area) != 0) return;
  SDL_Rect target = area;
  if (owner_ && owner_->native_ && !owner_->closed_) {
    SDL_GetWindowPosition(owner_->native_, &target.x, &target.y);
    SDL_GetWindowSize(owner_->native_, &target.w, &target.h);
  }
  const int width = size_.width * scale_, height = size_.height * scale_;
  int x = target.x + (target.w - width) / 2;
  int y = target.y + (target.h - height) / 2;
  // Clamped into the work area: with area 0..1920 and width 800, an owner at x 1700 that is 400
  // wide gives 1700 + (400 - 800) / 2 = 1500, clamped to 1120.
  x = std::max(area.x, std::min(x, area.x + area.w - width));
  y = std::max(area.y, std::min(y, area.y + area.h - height));
  SDL_SetWindowPosition(native_, x, y);
}

Rect SkinWindow::ScreenRect() const {
  if (!native_) return Rect{0, 0, size_.width, size_.height};
  int x = 0, y = 0;
  SDL_GetWindowPosition(native_, &x, &y);
  // Device positions are converted so callers get logical pixels, as from every other method.
  x = ToLogical(x);
  y = ToLogical(y);
  return Rect{x, y, x + size_.width, y + size_.height};
}

void SkinWindow::Minimize() {
  if (native_) SDL_MinimizeWindow(native_);
}

bool SkinWindow::minimized() const { return native_ && (SDL_GetWindowFlags(native_) & SDL_WINDOW_MINIMIZED); }

void SkinWindow::BringToFront() {
  if (!native_) return;
  SDL_ShowWindow(native_);
  // Raise above the other windows and ask the desktop to activate it; the keyboard focus is
  // then set explicitly, since a desktop may decline to activate a window it did not expect.
  SDL_RaiseWindow(native_);
  SDL_SetWindowInputFocus(native_);
  shown_ = true;
}

unsigned long SkinWindow::x11_window() const { return native_ ? X11WindowId(native_) : 0; }

void SkinWindow::SetTopmost(bool topmost) {
  if (native_) SDL_SetWindowAlwaysOnTop(native_, topmost ? SDL_TRUE : SDL_FALSE);
}

void SkinWindow::EnableWindow(bool enabled) {
  window_enabled_ = enabled;
  if (!enabled) {
    // The capture is cleared before the call, and the control gets a release outside at (-1, -1),
    // so the press ends without counting as a click.
    if (capture_) {
      Control* c = capture_;
      capture_ = nullptr;
      c->OnMouseUp(-1, -1, false);
    }
    SetHot(nullptr);
  }
}

int SkinWindow::ShowModal() {
  if (!created_ || closed_ || !IsInitialized()) return kModalFailed;
  SkinWindow* owner = owner_;
  if (owner) owner->EnableWindow(false);
  Show(true);
  BringToFront();
  while (!closed_) RunOnce(50);
  if (owner) {
    owner->EnableWindow(true);
    // The owner may have closed while the modal window ran; a closed owner is not raised.
    if (!owner->closed_) owner->BringToFront();
  }
  return close_code_;
}

// The code travels in wparam and is turned back into an int in DeliverMessage.
void SkinWindow::Close(int code) { PostMessage(kMsgClose, static_cast<uintptr_t>(code)); }

bool SkinWindow::PostMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam) const {
  return PostWindowMessage(id_, msg, wparam, lparam);
}

// Logical (10, 20) at scale 2 becomes device (20, 40).
bool SkinWindow::PostClick(int x, int y) const { return PostDeviceClick(x * scale_, y * scale_); }

bool SkinWindow::PostDeviceClick(int x, int y) const {
  if (!native_) return false;
  const uint32_t wid = SDL_GetWindowID(native_);
  SDL_Event ev{};
  ev.type = SDL_MOUSEMOTION;
  ev.motion.windowID = wid;
  ev.motion.x = x;
  ev.motion.y = y;
  // The move comes first so the control under the point becomes hot before the press. On a failed
  // push, the events already queued stay queued.
  if (!PushEvent(ev)) return false;
  for (uint32_t type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
    ev = SDL_Event{};
    ev.type = type;
    ev.button.windowID = wid;
    ev.button.button = SDL_BUTTON_LEFT;
    ev.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    ev.button.clicks = 1;
    ev.button.x = x;
    ev.button.y = y;
    if (!PushEvent(ev)) return false;
  }
  return true;
}

bool SkinWindow::PostText(std::string_view utf8) const {
  // The event's text buffer is zeroed, so text one byte shorter than the buffer keeps its
  // terminating zero.
  if (!native_ || utf8.size() >= SDL_TEXTINPUTEVENT_TEXT_SIZE) return false;
  SDL_Event ev{};
  ev.type = SDL_TEXTINPUT;
  ev.text.windowID = SDL_GetWindowID(native_);
  utf8.copy(ev.text.text, utf8.size());
  return PushEvent(ev);
}

bool SkinWindow::PostDesktopClose() const {
  if (!native_) return false;
  SDL_Event ev{};
  ev.type = SDL_WINDOWEVENT;
  ev.window.windowID = SDL_GetWindowID(native_);
  ev.window.event = SDL_WINDOWEVENT_CLOSE;
  return PushEvent(ev);
}

void SkinWindow::DeliverMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  if (closed_) return;
  bool handled = false;
  HandleMessage(msg, wparam, lparam, handled);
  // HandleMessage may already have closed the window, hence the second closed check.
  if (!handled && msg == kMsgClose && !closed_) RequestClose(static_cast<int>(wparam));
}

void SkinWindow::RequestClose(int code) {
  if (closed_) return;
  if (!OnCloseRequest(code)) return;
  // OnCloseRequest may close the window itself; Destroy is not run twice.
  if (!closed_) Destroy(code, true);
}

void SkinWindow::OnDisplayLost() { Destroy(kClosedDisplayLost, true); }

void SkinWindow::Destroy(int code, bool notify) {
  // Marked closed first, so handlers run during teardown, such as OnFocus(false), see the window
  // as closed.
  closed_ = true;
  close_code_ = code;
  KillAllTimers();
  if (focus_) SetFocus(nullptr);
  hot_ = capture_ = nullptr;
  AppState& st = State();
  st.windows.erase(id_);
  {
    std::lock_guard lk(st.live_mu);
    st.live.erase(id_);
  }
  if (native_) {
    // The native window stops pointing back at this object before it is destroyed.
    SDL_SetWindowData(native_, "skinui", nullptr);
    SDL_DestroyWindow(native_);
    native_ = nullptr;
  }
  shown_ = false;
  // The object and its controls stay alive; only the native window is gone.
  if (notify) OnClosed();
}

bool SkinWindow::SetTimer(Control* c, uint32_t timer_id, uint32_t interval_ms) {
  if (!created_ || closed_ || !c || interval_ms == 0 || !IsInitialized()) return false;
  // Restarting a timer replaces its old record, so one control and timer_id never have two timers.
  KillTimer(c, timer_id);
  uint32_t serial = next_timer_serial_++;
  // Serials wrap around and skip 0.
  if (next_timer_serial_ == 0) next_timer_serial_ = 1;
  int sdl_timer = SDL_AddTimer(interval_ms, TimerCallback, PackTimer(id_, serial));
  // SDL_AddTimer returns 0 on failure; no record is stored then.
  if (sdl_timer == 0) return false;
  timers_[serial] = TimerRecord{c, timer_id, sdl_timer};
  return true;
}

bool SkinWindow::KillTimer(Control* c, uint32_t timer_id) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.control == c && it->second.timer_id == timer_id) {
      SDL_RemoveTimer(it->second.sdl_timer);
      // Returns immediately after erasing, so the invalidated iterator is never advanced.
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

void SkinWindow::KillAllTimers() {
  for (auto& [serial, t] : timers_) SDL_RemoveTimer(t.sdl_timer);
  timers_.clear();
}

void SkinWindow::DeliverTimer(uint32_t serial) {
  if (closed_) return;
  auto it = timers_.find(serial);
  if (it == timers_.end()) return;  // killed after it fired
  SendNotify(it->second.control, NotifyType::kTimer, it->second.timer_id);
}

void SkinWindow::SendNotify(Control* sender, NotifyType type, uintptr_t wparam) {
  Notification n;
  n.type = type;
  n.sender = sender;
  n.wparam = wparam;
  Notify(n);
}

void SkinWindow::EnsureLayout() {
  if (!needs_layout_ || !root()) return;
  // The flag is cleared before layout, so a NeedLayout raised during layout asks for another pass.
  needs_layout_ = false;
  root()->Layout(Rect{0, 0, size_.width, size_.height});
}

bool SkinWindow::StartsWindowMove(int device_x, int device_y) const {
  if (!window_enabled_ || !root() || attributes().caption.bottom <= 0) return false;
  const Rect& c = attributes().caption;
  // caption.right is an inset from the right edge: caption {0, 0, 100, 30} on a 400-wide window
  // gives the area x 0 to 300, y 0 to 30.
  const Rect area{c.left, c.top, size_.width - c.right, c.bottom};
  const int x = ToLogical(device_x), y = ToLogical(device_y);
  // Points inside the caption where a control is hit stay ordinary clicks for that control.
  return area.Contains(x, y) && !root()->HitTest(x, y);
}

void SkinWindow::SetHot(Control* c) {
  if (c == hot_) return;
  if (hot_) hot_->OnMouseLeave();
  hot_ = c;
  if (hot_) hot_->OnMouseEnter();
}

void SkinWindow::SetFocus(Control* c) {
  if (c == focus_) return;
  if (focus_) focus_->OnFocus(false);
  focus_ = c;
  if (focus_) focus_->OnFocus(true);
  if (State().video) {
    // On-screen text input runs only while an Edit has the focus.
    if (dynamic_cast<Edit*>(focus_)) SDL_StartTextInput();
    else SDL_StopTextInput();
  }
}

void SkinWindow::MouseMove(int x, int y) {
  if (!window_enabled_ || closed_ || !root()) return;
  EnsureLayout();
  if (capture_) {
    // While a control holds the capture, only it can be hot, and only while the pointer is over
    // it, so a pressed button looks pressed only inside.
    SetHot(capture_->pos().Contains(x, y) ? capture_ : nullptr);
    return;
  }
  Control* hit = root()->HitTest(x, y);
  // Disabled controls are never hot.
  SetHot(hit && hit->enabled() ? hit : nullptr);
}

void SkinWindow::MouseDown(int x, int y) {
  if (!window_enabled_ || closed_ || !root()) return;
  EnsureLayout();
  Control* hit = root()->HitTest(x, y);
  if (!hit || !hit->enabled()) {
    // A press on empty space or a disabled control drops the keyboard focus.
    SetFocus(nullptr);
    return;
  }
  capture_ = hit;
  SetHot(hit);
  // Only edit controls take the focus; pressing any other control removes it from an edit.
  SetFocus(hit->kind() == ControlKind::kEdit ? hit : nullptr);
  hit->OnMouseDown(x, y);
}

void SkinWindow::MouseUp(int x, int y) {
  if (!window_enabled_ || closed_ || !capture_) return;
  EnsureLayout();
  Control* c = capture_;
  capture_ = nullptr;
  // A release counts as inside only when the control is still shown and under the pointer.
  bool inside = c->pos().Contains(x, y) && c->IsShown();
  c->OnMouseUp(x, y, inside);  // may notify, and a handler may run a nested loop
}

void SkinWindow::MouseLeftWindow() {
  // While the mouse is captured, the captured control keeps its hot state after the pointer leaves
  // the window.
  if (!capture_) SetHot(nullptr);
}

void SkinWindow::TextInput(std::string_view utf8) {
  if (window_enabled_ && !closed_ && focus_) focus_->OnTextInput(utf8);
}

void SkinWindow::Key(int keycode) {
  if (window_enabled_ && !closed_ && focus_) focus_->OnKey(keycode);
}

Canvas SkinWindow::Render() {
  Canvas canvas(size_.width, size_.height, scale_);
  if (!root()) return canvas;
  EnsureLayout();
  root()->Paint(canvas);
  const WindowAttributes& a = layout_->window;
  const Rect full{0, 0, size_.width, size_.height};
  if (a.shadow && a.shadow_size > 0) {
    // The edge is drawn inside the window: rings fading inwards in the shadow colour.
    double base = ColorA(a.shadow_color) * (a.shadow_darkness / 100.0) * 0.8;
    for (int i = 0; i < a.shadow_size; ++i) {
      double alpha = base * (a.shadow_size - i) / a.shadow_size;
      Color c = (static_cast<Color>(alpha + 0.5) << 24) | (a.shadow_color & 0xFFFFFF);
      Rect ring{i, i, size_.width - i, size_.height - i};
      // Each inner ring also shrinks the corner radii by one pixel, down to 0.
      int rx = std::max(0, a.round_corner.width - i), ry = std::max(0, a.round_corner.height - i);
      canvas.StrokeRoundRect(ring, rx, ry, c);
    }
  }
  // The corner mask comes after the shadow, so the shadow is cut to the rounded shape too.
  if (a.transparent && a.round_corner.width > 0 && a.round_corner.height > 0)
    canvas.MaskRoundRect(full, a.round_corner.width, a.round_corner.height);
  return canvas;
}

bool SkinWindow::RenderToPng(const std::string& path) {
  if (!root()) return false;
  return Render().SavePng(path);
}

bool SkinWindow::PresentIfDirty() {
  if (!dirty_ || !native_ || !shown_ || closed_) return false;
  const bool presented = PresentFrame();
  if (!first_frame_drawn_) {
    first_frame_drawn_ = true;
    // Called once, after the first attempt, even when that attempt failed.
    OnFirstFrame();
  }
  return presented;
}

bool SkinWindow::PresentFrame() {
  // Cleared before rendering, so an Invalidate raised during Render causes another present.
  dirty_ = false;
  Canvas canvas = Render();
  SDL_Surface* surface = SDL_GetWindowSurface(native_);
  if (!surface) return false;
  // Transparent parts are shown over white: a plain window has no alpha.
  auto opaque_rows = [&](SDL_Surface* dst) {
    const auto& px = canvas.pixels();
    for (int y = 0; y < canvas.height(); ++y) {
      auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(dst->pixels) + y * dst->pitch);
      const uint32_t* in = px.data() + static_cast<size_t>(y) * canvas.width();
      for (int x = 0; x < canvas.width(); ++x) {
        const uint32_t p = in[x];
        if ((p >> 24) == 255) {
          row[x] = p;
          continue;
        }
        // Each channel gets 255 - alpha added, capped at 255: 0x80400000 (alpha 128, red 64)
        // becomes red 191, green 127, blue 127 at full alpha, and a pixel with every byte 0
        // becomes white.
        uint32_t inv = 255 - (p >> 24);
        uint32_t r = ((p >> 16) & 0xFF) + inv, g = ((p >> 8) & 0xFF) + inv, b = (p & 0xFF) + inv;
        row[x] = 0xFF000000u | (std::min(r, 255u) << 16) | (std::min(g, 255u) << 8) | std::min(b, 255u);
      }
    }
  };
  // An ARGB8888 copy is filled and then blitted, so the blit converts to whatever format the
  // window surface has.
  SDL_Surface* src = SDL_CreateRGBSurfaceWithFormat(0, canvas.width(), canvas.height(), 32, SDL_PIXELFORMAT_ARGB8888);
  if (!src) return false;
  SDL_LockSurface(src);
  opaque_rows(src);
  SDL_UnlockSurface(src);
  SDL_BlitSurface(src, nullptr, surface, nullptr);
  SDL_FreeSurface(src);
  return SDL_UpdateWindowSurface(native_) == 0;
}

}  // namespace skinui
