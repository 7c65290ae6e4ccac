// Plain text on the desktop clipboard, handed to wl-copy (Wayland) or xclip (X11), whichever
// the session has, started as the desktop user: the text stays on the clipboard after this
// process ends. Without either program, a window toolkit that has a window serves it (it
// installs a writer here; the text then lasts as long as the window). The writer may be
// replaced from any thread; SetClipboardText blocks until the helper program has taken the
// text (at most a few seconds).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The step that failed, in the Windows clipboard sequence's terms: kOpen when no clipboard
// could be reached at all, kSet when one was reached but refused the text.
enum class ClipboardStep { kNone, kOpen, kSet };

struct ClipboardResult {
  ClipboardStep failed = ClipboardStep::kNone;
  int error = 0;  // errno, or the helper program's exit code
  std::string message;
  bool ok() const { return failed == ClipboardStep::kNone; }
};

// A toolkit writer answers nullopt when it cannot serve this call (no window, or not its
// thread); the helper programs are used then. True/false: the toolkit took the text or not.
using ClipboardWriter = std::function<std::optional<bool>(std::string_view text)>;
void SetToolkitClipboardWriter(ClipboardWriter writer);

ClipboardResult SetClipboardText(std::string_view text);

}  // namespace platform
