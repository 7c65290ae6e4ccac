/*
 * Stores a label's text settings and paints them. The setters record a value and call Invalidate,
 * while SetAttribute records layout values without invalidating and passes unhandled names on to
 * Control. Painting goes background, then state picture, then text. PaintText resolves the font
 * through the host's font table, scales the font and the text box to the canvas, splits the text
 * into lines and places each rendered line by the alignment. Derived controls change the result
 * through PaintState, CurrentTextColor and DisplayText.
 */
#include "skinui/label.h"

#include "skinui/control_host.h"

namespace skinui {

// Buttons and options centre their text by default; every other kind starts left-aligned.
Label::Label(ControlKind kind)
    : Control(kind), align_(kind == ControlKind::kButton || kind == ControlKind::kOption ? HAlign::kCenter : HAlign::kLeft) {}

void Label::SetText(std::string_view utf8) {
  text_ = std::string(utf8);
  Invalidate();
}

void Label::SetTextColor(Color c) {
  text_color_ = c;
  Invalidate();
}

void Label::SetDisabledTextColor(Color c) {
  disabled_text_color_ = c;
  Invalidate();
}

void Label::SetTextPadding(const Padding& p) {
  text_padding_ = p;
  Invalidate();
}

void Label::SetFont(int font_id) {
  font_ = font_id;
  Invalidate();
}

void Label::SetAlign(HAlign h, VAlign v) {
  align_ = h;
  valign_ = v;
  Invalidate();
}

void Label::SetWordWrap(bool wrap) {
  word_wrap_ = wrap;
  Invalidate();
}

AttrResult Label::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "text") {
    text_ = std::string(value);
  } else if (name == "font") {
    auto v = ParseInt(value);
    // -1 is the unset id the field starts with; any lower id is rejected.
    if (!v || *v < -1) return AttrResult::kBadValue;
    font_ = *v;
  } else if (name == "textcolor" || name == "disabledtextcolor") {
    auto v = ParseColor(value);
    if (!v) return AttrResult::kBadValue;
    (name == "textcolor" ? text_color_ : disabled_text_color_) = *v;
  } else if (name == "textpadding") {
    auto v = ParseIntList(value, 4, 4);
    if (!v) return AttrResult::kBadValue;
    text_padding_ = Padding{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
  } else if (name == "align") {
    if (value == "left") align_ = HAlign::kLeft;
    else if (value == "center") align_ = HAlign::kCenter;
    else if (value == "right") align_ = HAlign::kRight;
    else return AttrResult::kBadValue;
  } else if (name == "valign") {
    if (value == "top") valign_ = VAlign::kTop;
    else if (value == "center") valign_ = VAlign::kCenter;
    else if (value == "bottom") valign_ = VAlign::kBottom;
    else return AttrResult::kBadValue;
  } else if (name == "wordwrap") {
    auto v = ParseBool(value);
    if (!v) return AttrResult::kBadValue;
    word_wrap_ = *v;
  } else {
    // Names not handled here get Control's answer unchanged.
    return Control::SetAttribute(name, value);
  }
  return AttrResult::kOk;
}

FontSpec Label::ResolveFont() const {
  // Without a host, the default FontSpec (size 12, empty face) is used.
  if (host()) return host()->Font(font_);
  return FontSpec{};
}

Color Label::CurrentTextColor() const {
  // A disabled colour with alpha 0 means none was set, so a disabled label falls back to the
  // normal colour.
  if (!enabled() && ColorA(disabled_text_color_) != 0) return disabled_text_color_;
  return text_color_;
}

void Label::Paint(Canvas& canvas) {
  if (!visible() || pos_.Empty()) return;
  PaintBackground(canvas);
  PaintState(canvas);
  PaintText(canvas);
}

FontSpec Label::DeviceFont(const Canvas& canvas) const {
  FontSpec font = ResolveFont();
  // A 12-pixel font at scale 2 is requested at 24 pixels.
  font.size *= canvas.scale();
  return font;
}

Rect Label::DeviceTextBox(const Canvas& canvas) const {
  const Rect box = pos_.Deflate(text_padding_);
  const int s = canvas.scale();
  // pos (10,20,110,50) with padding 2 on each side gives (12,22,108,48), and at scale 2 gives
  // (24,44,216,96).
  return Rect{box.left * s, box.top * s, box.right * s, box.bottom * s};
}

void Label::PaintText(Canvas& canvas) {
  std::string text = DisplayText();
  if (text.empty()) return;
  Color color = CurrentTextColor();
  // Fully transparent text is skipped before any font work.
  if (ColorA(color) == 0) return;
  // Text is set at the canvas's resolution and placed in device pixels, so it is as sharp at
  // scale 2 as at 1 (not a stretched copy of the small one).
  const FontSpec font = DeviceFont(canvas);
  const Rect box = DeviceTextBox(canvas);
  std::vector<std::string> lines;
  if (word_wrap_) {
    lines = WrapText(font, text, box.Width());
  } else {
    // Without wrapping, the text must stay on one line, so line breaks become spaces.
    for (char& ch : text)
      if (ch == '\n' || ch == '\r') ch = ' ';
    lines.push_back(std::move(text));
  }
  const int line_height = LineHeight(font);
  const int total = line_height * static_cast<int>(lines.size());
  int y = box.top;
  // When centred, a 52-pixel box holding two 20-pixel lines starts 6 pixels below the top. When
  // the lines are taller than the box, the offset goes negative and the block overhangs the box
  // equally above and below.
  if (valign_ == VAlign::kCenter) y = box.top + (box.Height() - total) / 2;
  else if (valign_ == VAlign::kBottom) y = box.bottom - total;
  canvas.PushClip(pos_);
  for (const std::string& line : lines) {
    ImagePtr img = RenderTextLine(font, line, color);
    // A line that renders to nothing, because it is empty or no font is available, still advances
    // by its line height.
    if (img) {
      int x = box.left;
      if (align_ == HAlign::kCenter) x = box.left + (box.Width() - img->width) / 2;
      else if (align_ == HAlign::kRight) x = box.right - img->width;
      canvas.DrawPixels(*img, x, y);
    }
    y += line_height;
  }
  canvas.PopClip();
}

}  // namespace skinui
