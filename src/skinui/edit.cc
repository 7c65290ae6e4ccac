/*
 * Extends Label with keyboard focus, typed input, Backspace and a caret. The window calls OnFocus,
 * and the focus flag gates every edit; each change goes through SetText and is then reported to
 * the host at once. Painting adds a focused fill before the text and a caret after it.
 */
#include "skinui/edit.h"

#include <SDL2/SDL.h>

#include "skinui/control_host.h"

namespace skinui {
namespace {
// Counts bytes that are not UTF-8 continuation bytes, so each code point counts once: "aé" is 3
// bytes but counts as 2.
size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}
}  // namespace

void Edit::SetNativeBkColor(Color c) {
  native_bk_color_ = c;
  Invalidate();
}

AttrResult Edit::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "nativebkcolor") {
    auto v = ParseColor(value);
    if (!v) return AttrResult::kBadValue;
    native_bk_color_ = *v;
  } else if (name == "maxchar") {
    auto v = ParseInt(value);
    if (!v || *v < 0) return AttrResult::kBadValue;
    max_chars_ = *v;
  } else if (name == "readonly") {
    auto v = ParseBool(value);
    if (!v) return AttrResult::kBadValue;
    read_only_ = *v;
  } else {
    return Label::SetAttribute(name, value);
  }
  return AttrResult::kOk;
}

void Edit::OnFocus(bool focused) {
  // A disabled edit cannot take the focus; the flag stays false.
  focused_ = focused && enabled();
  Invalidate();
}

void Edit::OnTextInput(std::string_view utf8) {
  if (!focused_ || read_only_ || !enabled()) return;
  // Input that would exceed max_chars_ is dropped whole, never cut short; a maxchar of 0 rejects
  // all typing.
  if (CountChars(text()) + CountChars(utf8) > static_cast<size_t>(max_chars_)) return;
  SetText(text() + std::string(utf8));
  if (host()) host()->SendNotify(this, NotifyType::kTextChanged);
}

void Edit::OnKey(int key) {
  if (!focused_ || !enabled()) return;
  if (key == SDLK_BACKSPACE && !read_only_ && !text().empty()) {
    std::string t = text();
    // Steps back over continuation bytes to the lead byte, so Backspace removes a whole multi-byte
    // character.
    size_t i = t.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) --i;
    t.erase(i);
    SetText(t);
    if (host()) host()->SendNotify(this, NotifyType::kTextChanged);
  } else if (key == SDLK_RETURN || key == SDLK_KP_ENTER) {
    // Enter notifies even when the field is read-only.
    if (host()) host()->SendNotify(this, NotifyType::kReturn);
  }
}

void Edit::PaintState(Canvas& canvas) {
  // The fill covers only the area inside the text padding, and only while focused.
  if (focused_ && ColorA(native_bk_color_) != 0) canvas.FillRect(pos_.Deflate(text_padding()), native_bk_color_);
}

void Edit::PaintText(Canvas& canvas) {
  Label::PaintText(canvas);
  if (!focused_) return;
  // Caret after the last character, measured with the font the text was set in and placed
  // in the same device pixels, one logical pixel wide.
  const int s = canvas.scale();
  const FontSpec font = DeviceFont(canvas);
  const Rect box = DeviceTextBox(canvas);
  // The caret goes after the width of the whole text, which is measured as a single line.
  int x = box.left + TextWidth(font, text());
  int h = std::min(LineHeight(font), box.Height());
  int y = box.top + (box.Height() - h) / 2;
  canvas.PushClip(pos_);
  // The caret is s device pixels wide and is inset 2*s from the top and bottom of the line; the
  // clip keeps it inside the control.
  canvas.FillDeviceRect({x, y + 2 * s, x + s, y + h - 2 * s}, text_color());
  canvas.PopClip();
}

}  // namespace skinui
