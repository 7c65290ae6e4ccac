#include "skinui/app.h"

#include <SDL2/SDL.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/logger.h"
#include "platform/clipboard.h"
#include "platform/display_probe.h"
#include "platform/session_bus.h"
#include "skinui/app_state.h"
#include "skinui/display_scale.h"
#include "skinui/fonts.h"
#include "skinui/skin_window.h"
#include "skinui/x11_window.h"

namespace skinui {

namespace {
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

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
      // The mouse reports device pixels; controls are hit in logical ones.
      case SDL_MOUSEMOTION:
        if (SkinWindow* w = FromSdl(ev.motion.windowID)) w->MouseMove(w->ToLogical(ev.motion.x), w->ToLogical(ev.motion.y));
        break;
      case SDL_MOUSEBUTTONDOWN:
        if (ev.button.button == SDL_BUTTON_LEFT)
          if (SkinWindow* w = FromSdl(ev.button.windowID)) w->MouseDown(w->ToLogical(ev.button.x), w->ToLogical(ev.button.y));
        break;
      case SDL_MOUSEBUTTONUP:
        if (ev.button.button == SDL_BUTTON_LEFT)
          if (SkinWindow* w = FromSdl(ev.button.windowID)) w->MouseUp(w->ToLogical(ev.button.x), w->ToLogical(ev.button.y));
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

  // Tells every window open now, once, that the display is gone.
  static void LoseDisplay() {
    AppState& st = State();
    if (!st.display_lost.load() || st.display_lost_handled) return;
    st.display_lost_handled = true;
    KLOG("display lost: {}", DisplayLostReason());
    auto windows = st.windows;
    // Their native windows went with the connection. SDL would hide a window before it
    // destroys it and wait for the server's unmap answer, which never comes: from here on no
    // window calls into SDL for its native window.
    for (auto& [id, w] : windows) w->native_ = nullptr;
    for (auto& [id, w] : windows)
      if (st.windows.count(id)) w->OnDisplayLost();
  }

  static void CloseAll() {
    auto windows = State().windows;
    for (auto& [id, w] : windows) w->Destroy(0, false);
  }

  static void PresentAll() {
    // Copy: presenting never opens or closes windows, but stay safe against it.
    auto windows = State().windows;
    int presented = 0;
    for (auto& [id, w] : windows) presented += w->PresentIfDirty() ? 1 : 0;
    if (presented == 0) return;
    LoopStats& loop = State().loop;
    if (loop.first_frame_ns == 0) loop.first_frame_ns = NowNs();
    loop.frames += presented;
  }
};

namespace {

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// How long the display's server may take to answer before the start gives up on it.
constexpr std::chrono::milliseconds kDisplayProbeTimeout{2000};

// Starts the video driver for the desktop's display: x11 for DISPLAY, wayland for
// WAYLAND_DISPLAY (x11 first when both are set, as XWayland serves both), each only after its
// server took a probe connection. Returns the driver, or "" with every reason in `why`.
std::string StartDisplayVideo(std::string& why) {
  const std::string x11 = EnvValue("DISPLAY"), wayland = EnvValue("WAYLAND_DISPLAY");
  const std::string forced = EnvValue("SDL_VIDEODRIVER");
  std::vector<std::string> drivers;
  if (forced == "x11" || forced == "wayland") {
    drivers.push_back(forced);
  } else {
    if (!forced.empty()) KLOG("SDL_VIDEODRIVER={} ignored: windows go to the desktop's display", forced);
    if (!x11.empty()) drivers.push_back("x11");
    if (!wayland.empty()) drivers.push_back("wayland");
  }
  if (x11.empty() && wayland.empty()) {
    why = "neither DISPLAY nor WAYLAND_DISPLAY is set";
    return "";
  }
  for (const std::string& driver : drivers) {
    const bool is_x11 = driver == "x11";
    if ((is_x11 ? x11 : wayland).empty()) {
      why += fmt::format("{}SDL_VIDEODRIVER={} but {} is not set", why.empty() ? "" : "; ", driver,
                         is_x11 ? "DISPLAY" : "WAYLAND_DISPLAY");
      continue;
    }
    const platform::DisplayProbe probe =
        is_x11 ? platform::ProbeX11Display(x11, kDisplayProbeTimeout)
               : platform::ProbeWaylandDisplay(wayland, EnvValue("XDG_RUNTIME_DIR"), kDisplayProbeTimeout);
    if (!probe.ok()) {
      const char* what = probe.outcome == platform::DisplayProbe::Outcome::kRefused ? "the server refused the connection"
                         : probe.outcome == platform::DisplayProbe::Outcome::kBadName ? "unusable name"
                                                                                       : "no server answered";
      why += fmt::format("{}{}: {}: {}", why.empty() ? "" : "; ", probe.display, what, probe.reason);
      continue;
    }
    if (SDL_VideoInit(driver.c_str()) == 0) {
      KLOG("video driver {} on {}", driver, probe.display);
      return driver;
    }
    why += fmt::format("{}{}: the server took the connection but the {} driver did not start: {}",
                       why.empty() ? "" : "; ", probe.display, driver, SDL_GetError());
  }
  return "";
}

}  // namespace

InitResult Initialize(const InitOptions& options) {
  AppState& st = State();
  if (st.initialized) return {};
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // Frames are drawn in memory and handed over whole, so the window needs no GPU renderer:
  // without this SDL backs each window surface with an OpenGL renderer, whose software
  // fallback loads LLVM and took about half of the time to the first frame.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  // SDL's input-method support connects to the session bus when video starts, and libdbus
  // would start a bus through the display when none is named.
  KLOG("session bus for the toolkit: {}", platform::NameSessionBusForThisProcess());
  if (SDL_Init(SDL_INIT_EVENTS | SDL_INIT_TIMER) != 0) {
    KLOG("SDL init failed: {}", SDL_GetError());
    return {InitStatus::kNoEvents, SDL_GetError()};
  }
  st.video = false;
  st.display_lost = false;
  st.display_lost_handled = false;
  st.display_lost_reason.clear();
  if (options.headless) {
    KLOG("video driver: none (headless)");
  } else if (options.offscreen) {
    if (SDL_VideoInit("offscreen") == 0) {
      st.video = true;
      KLOG("video driver offscreen (asked for)");
    } else {
      KLOG("offscreen video did not start, windows stay headless: {}", SDL_GetError());
    }
  } else {
    std::string why;
    const std::string driver = StartDisplayVideo(why);
    if (driver.empty()) {
      KLOG("no usable display: {}", why);
      SDL_Quit();
      return {InitStatus::kNoDisplay, why};
    }
    st.video = true;
  }
  if (st.video) st.video_driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
  // Xft.dpi only counts for the X display the windows go to.
  const bool on_x11 = st.video && st.video_driver == "x11";
  const ScaleChoice scale = ChooseDisplayScale(std::getenv("GDK_SCALE"), on_x11 ? ReadXResources() : std::nullopt);
  st.display_scale = scale.scale;
  KLOG("display scale {} ({})", scale.scale, scale.source);
  uint32_t first = SDL_RegisterEvents(2);
  if (first == static_cast<uint32_t>(-1)) {
    SDL_Quit();
    return {InitStatus::kNoEvents, "no SDL user events left"};
  }
  st.posted_event = first;
  st.timer_event = first + 1;
  st.ui_thread = std::this_thread::get_id();
  st.loop = LoopStats{};
  st.stretch_open_ns = 0;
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
  return {};
}

void Shutdown() {
  AppState& st = State();
  if (!st.initialized) return;
  platform::SetToolkitClipboardWriter(nullptr);
  EventDispatch::CloseAll();  // native windows cannot outlive SDL
  st.initialized = false;
  CloseAllFonts();
  if (st.display_lost.load()) {
    // SDL's own shutdown hides and destroys the windows it still knows on the dead
    // connection and would wait there for an answer; what it holds ends with the process.
    KLOG("display lost: the toolkit's native state is left to the end of the process");
  } else {
    SDL_Quit();
  }
  st.video = false;
  st.video_driver.clear();
}

void NoteDisplayLost(std::string reason) {
  AppState& st = State();
  std::lock_guard lk(st.lost_mu);
  if (st.display_lost.exchange(true)) return;
  st.display_lost_reason = std::move(reason);
}

bool DisplayLost() { return State().display_lost.load(); }
std::string DisplayLostReason() {
  std::lock_guard lk(State().lost_mu);
  return State().display_lost_reason;
}

bool IsInitialized() { return State().initialized; }
bool HasVideo() { return State().video; }
std::string VideoDriver() { return State().video_driver; }
bool IsUiThread() { return State().initialized && State().ui_thread == std::this_thread::get_id(); }
int DisplayScale() { return State().display_scale; }
void SetDisplayScale(int scale) { State().display_scale = std::clamp(scale, 1, kMaxDisplayScale); }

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
  return PushEvent(ev);
}

bool PushEvent(SDL_Event& event) {
  if (SDL_PushEvent(&event) != 1) return false;
  AppState& st = State();
  {
    std::lock_guard lk(st.wake_mu);
    st.wake_pending = true;
  }
  st.wake_cv.notify_one();
  return true;
}

int PumpEvents() {
  // Work begins here when no wait just ended (a loop's first round, a caller pumping itself).
  if (State().stretch_open_ns == 0) State().stretch_open_ns = NowNs();
  int handled = 0;
  SDL_Event ev;
  {
    StretchWork work("events");
    while (SDL_PollEvent(&ev)) {
      EventDispatch::Dispatch(ev);
      ++handled;
    }
  }
  EventDispatch::LoseDisplay();
  StretchWork work("repaint");
  EventDispatch::PresentAll();
  return handled;
}

namespace {
// Credits the innermost open piece with its time since it last started counting.
void CreditInnermost(AppState& st, int64_t now) {
  if (st.open_work.empty()) return;
  AppState::OpenWork& top = st.open_work.back();
  const int64_t t = now - top.since_ns;
  top.since_ns = now;
  for (auto& [what, ns] : st.stretch_work_ns) {
    if (what == top.what) {
      ns += t;
      return;
    }
  }
  st.stretch_work_ns.emplace_back(top.what, t);
}
}  // namespace

StretchWork::StretchWork(const char* what) {
  AppState& st = State();
  const int64_t now = NowNs();
  CreditInnermost(st, now);
  st.open_work.push_back({what, now});
}

StretchWork::~StretchWork() {
  AppState& st = State();
  const int64_t now = NowNs();
  CreditInnermost(st, now);
  st.open_work.pop_back();
  if (!st.open_work.empty()) st.open_work.back().since_ns = now;
}

namespace {
// The UI thread is "away" from the time an event wait returns until the next wait begins,
// whoever waits: a modal window's loop nested in a click handler ends the handler's stretch
// when it waits and opens a new one when it returns.
void EndStretch() {
  AppState& st = State();
  LoopStats& loop = st.loop;
  if (st.stretch_open_ns == 0 || loop.first_frame_ns == 0) {  // start-up work counts towards the first frame
    st.stretch_open_ns = 0;
    st.stretch_work_ns.clear();
    return;
  }
  const int64_t open = std::max(st.stretch_open_ns, loop.first_frame_ns);
  st.stretch_open_ns = 0;
  const int64_t end = NowNs(), stretch = end - open;
  // The open pieces go on after this wait, counting from its end.
  CreditInnermost(st, end);
  const char* work = "";
  int64_t work_ns = 0, named_ns = 0;
  for (const auto& [what, ns] : st.stretch_work_ns) {
    named_ns += ns;
    if (ns > work_ns) work = what, work_ns = ns;
  }
  if (stretch - named_ns > work_ns) work = "";
  st.stretch_work_ns.clear();
  if (stretch > loop.longest_stretch_ns) {
    loop.longest_stretch_ns = stretch;
    loop.longest_stretch_end_ns = end;
    loop.longest_stretch_work = work;
  }
  if (stretch > 50'000'000) ++loop.stretches_over_50ms;
}
}  // namespace

namespace {
// How often the wait looks at the display's connection for input.
constexpr auto kInputPollPeriod = std::chrono::milliseconds(4);

// Waits up to timeout_ms for an event. SDL's own blocking wait is not used: it wakes the UI
// thread through a second X connection, on which a server that went away ends the process
// before the windows hear of it. This wait reads the display every few milliseconds and is
// woken at once by the events other threads queue (PushEvent).
bool WaitForEvent(SDL_Event* ev, int timeout_ms) {
  AppState& st = State();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard lk(st.wake_mu);
      st.wake_pending = false;
    }
    if (SDL_PollEvent(ev)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock lk(st.wake_mu);
    st.wake_cv.wait_for(lk, std::min<std::chrono::steady_clock::duration>(deadline - now, kInputPollPeriod),
                        [&] { return st.wake_pending; });
  }
}
}  // namespace

// One round of the loop: wait up to timeout_ms for an event, then handle all queued.
void RunOnce(int timeout_ms) {
  EndStretch();
  SDL_Event ev;
  const bool woke = WaitForEvent(&ev, timeout_ms);
  State().stretch_open_ns = NowNs();
  if (!State().open_work.empty()) State().open_work.back().since_ns = State().stretch_open_ns;
  if (woke) {
    StretchWork work("events");
    EventDispatch::Dispatch(ev);
  }
  PumpEvents();
}

LoopStats GetLoopStats() { return State().loop; }

void ResetLongestStretch() {
  LoopStats& loop = State().loop;
  loop.longest_stretch_ns = 0;
  loop.longest_stretch_end_ns = 0;
  loop.stretches_over_50ms = 0;
  if (State().stretch_open_ns != 0) State().stretch_open_ns = NowNs();
}

SkinWindow* WindowOfX11Id(unsigned long x11_id) {
  if (x11_id == 0) return nullptr;
  for (auto& [id, w] : State().windows)
    if (w->x11_window() == x11_id) return w;
  return nullptr;
}

bool ShowWindowOfClass(const std::string& window_class) {
  return State().video && ShowX11WindowOfClass(window_class);
}

void WaitAndPumpEvents(int timeout_ms) { RunOnce(timeout_ms); }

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
