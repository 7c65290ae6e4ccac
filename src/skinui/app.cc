#include "skinui/app.h"

#include <SDL2/SDL.h>

#include <chrono>
#include <cstdlib>

#include "base/logger.h"
#include "platform/clipboard.h"
#include "skinui/app_state.h"
#include "skinui/fonts.h"
#include "skinui/skin_window.h"

namespace skinui {

AppState& State() {
  static AppState state;
  return state;
}

std::string_view NotifyTypeName(NotifyType type) {
  switch (type) {
    case NotifyType::kClick: return "click";
    case NotifyType::kSelectChanged: return "selectchanged";
    case NotifyType::kTimer: return "timer";
    case NotifyType::kTextChanged: return "textchanged";
    case NotifyType::kReturn: return "return";
  }
  return "?";
}

// Routes SDL events to the windows; a friend of SkinWindow.
class EventDispatch {
 public:
  static SkinWindow* FromSdl(uint32_t sdl_window_id) {
    SDL_Window* w = SDL_GetWindowFromID(sdl_window_id);
    return w ? static_cast<SkinWindow*>(SDL_GetWindowData(w, "skinui")) : nullptr;
  }
  static SkinWindow* FromId(WindowId id) {
    auto& windows = State().windows;
    auto it = windows.find(id);
    return it == windows.end() ? nullptr : it->second;
  }

  static void Dispatch(const SDL_Event& ev) {
    AppState& st = State();
    if (ev.type == st.posted_event) {
      if (SkinWindow* w = FromId(ev.user.windowID))
        w->DeliverMessage(static_cast<uint32_t>(ev.user.code), reinterpret_cast<uintptr_t>(ev.user.data1),
                          reinterpret_cast<intptr_t>(ev.user.data2));
      return;
    }
    if (ev.type == st.timer_event) {
      auto packed = reinterpret_cast<uintptr_t>(ev.user.data1);
      if (SkinWindow* w = FromId(static_cast<WindowId>(packed >> 32))) w->DeliverTimer(static_cast<uint32_t>(packed));
      return;
    }
    switch (ev.type) {
      case SDL_WINDOWEVENT:
        if (SkinWindow* w = FromSdl(ev.window.windowID)) {
          switch (ev.window.event) {
            case SDL_WINDOWEVENT_CLOSE:
              if (w->window_enabled_) w->RequestClose(0);
              break;
            case SDL_WINDOWEVENT_LEAVE:
              w->MouseLeftWindow();
              break;
            case SDL_WINDOWEVENT_EXPOSED:
            case SDL_WINDOWEVENT_SHOWN:
            case SDL_WINDOWEVENT_RESTORED:
            case SDL_WINDOWEVENT_SIZE_CHANGED:
              w->Invalidate();
              break;
            default:
              break;
          }
        }
        break;
      case SDL_MOUSEMOTION:
        if (SkinWindow* w = FromSdl(ev.motion.windowID)) w->MouseMove(ev.motion.x, ev.motion.y);
        break;
      case SDL_MOUSEBUTTONDOWN:
        if (ev.button.button == SDL_BUTTON_LEFT)
          if (SkinWindow* w = FromSdl(ev.button.windowID)) w->MouseDown(ev.button.x, ev.button.y);
        break;
      case SDL_MOUSEBUTTONUP:
        if (ev.button.button == SDL_BUTTON_LEFT)
          if (SkinWindow* w = FromSdl(ev.button.windowID)) w->MouseUp(ev.button.x, ev.button.y);
        break;
      case SDL_TEXTINPUT:
        if (SkinWindow* w = FromSdl(ev.text.windowID)) w->TextInput(ev.text.text);
        break;
      case SDL_KEYDOWN:
        if (SkinWindow* w = FromSdl(ev.key.windowID)) w->Key(ev.key.keysym.sym);
        break;
      default:
        break;
    }
  }

  static void CloseAll() {
    auto windows = State().windows;
    for (auto& [id, w] : windows) w->Destroy(0, false);
  }

  static void PresentAll() {
    // Copy: presenting never opens or closes windows, but stay safe against it.
    auto windows = State().windows;
    for (auto& [id, w] : windows) w->PresentIfDirty();
  }
};

bool Initialize(const InitOptions& options) {
  AppState& st = State();
  if (st.initialized) return true;
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_Init(SDL_INIT_EVENTS | SDL_INIT_TIMER) != 0) {
    KLOG("SDL init failed: {}", SDL_GetError());
    return false;
  }
  st.video = false;
  if (!options.headless) {
    const bool has_display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    const char* forced = std::getenv("SDL_VIDEODRIVER");
    const char* driver = (forced && *forced) ? nullptr : (has_display ? nullptr : "offscreen");
    int rc = driver ? SDL_VideoInit(driver) : SDL_InitSubSystem(SDL_INIT_VIDEO);
    if (rc != 0 && !driver) rc = SDL_VideoInit("offscreen");
    if (rc == 0) {
      st.video = true;
      st.video_driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
    } else {
      KLOG("no video, windows stay headless: {}", SDL_GetError());
    }
  }
  uint32_t first = SDL_RegisterEvents(2);
  if (first == static_cast<uint32_t>(-1)) {
    SDL_Quit();
    return false;
  }
  st.posted_event = first;
  st.timer_event = first + 1;
  st.ui_thread = std::this_thread::get_id();
  st.initialized = true;
  // The desktop clipboard goes through the toolkit while one of its windows is open, on
  // the UI thread; elsewhere the platform's helper programs serve it.
  platform::SetToolkitClipboardWriter([](std::string_view text) -> std::optional<bool> {
    if (!IsUiThread()) return std::nullopt;
    {
      std::lock_guard lk(State().live_mu);
      if (State().live.empty()) return std::nullopt;
    }
    return SetClipboardText(text);
  });
  return true;
}

void Shutdown() {
  AppState& st = State();
  if (!st.initialized) return;
  platform::SetToolkitClipboardWriter(nullptr);
  EventDispatch::CloseAll();  // native windows cannot outlive SDL
  st.initialized = false;
  CloseAllFonts();
  SDL_Quit();
  st.video = false;
  st.video_driver.clear();
}

bool IsInitialized() { return State().initialized; }
bool HasVideo() { return State().video; }
std::string VideoDriver() { return State().video_driver; }
bool IsUiThread() { return State().initialized && State().ui_thread == std::this_thread::get_id(); }

bool PostWindowMessage(WindowId id, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  AppState& st = State();
  if (!st.initialized) return false;
  {
    std::lock_guard lk(st.live_mu);
    if (!st.live.count(id)) return false;
  }
  SDL_Event ev{};
  ev.type = st.posted_event;
  ev.user.windowID = id;
  ev.user.code = static_cast<int32_t>(msg);
  ev.user.data1 = reinterpret_cast<void*>(wparam);
  ev.user.data2 = reinterpret_cast<void*>(lparam);
  return SDL_PushEvent(&ev) == 1;
}

int PumpEvents() {
  int handled = 0;
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    EventDispatch::Dispatch(ev);
    ++handled;
  }
  EventDispatch::PresentAll();
  return handled;
}

// One round of the loop: wait up to timeout_ms for an event, then handle all queued.
void RunOnce(int timeout_ms) {
  SDL_Event ev;
  if (SDL_WaitEventTimeout(&ev, timeout_ms)) EventDispatch::Dispatch(ev);
  PumpEvents();
}

bool RunUntil(const std::function<bool()>& done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  PumpEvents();
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return done();
    RunOnce(static_cast<int>(std::min<long long>(left, 20)));
  }
  return true;
}

bool SetClipboardText(std::string_view utf8) {
  AppState& st = State();
  if (st.video) return SDL_SetClipboardText(std::string(utf8).c_str()) == 0;
  st.clipboard = std::string(utf8);
  return true;
}

std::string GetClipboardText() {
  AppState& st = State();
  if (!st.video) return st.clipboard;
  char* text = SDL_GetClipboardText();
  std::string out = text ? text : "";
  SDL_free(text);
  return out;
}

}  // namespace skinui
