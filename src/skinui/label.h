// A control that shows text: font (an id of the window's font table), colour, alignment,
// text padding and optional word wrap. Buttons, options, edits and progress bars build on it.
// UI thread only.
#pragma once

#include <string>

#include "skinui/control.h"
#include "skinui/fonts.h"

namespace skinui {

enum class HAlign { kLeft, kCenter, kRight };
enum class VAlign { kTop, kCenter, kBottom };

class Label : public Control {
 public:
  Label() : Label(ControlKind::kLabel) {}

  const std::string& text() const { return text_; }
  virtual void SetText(std::string_view utf8);
  Color text_color() const { return text_color_; }
  void SetTextColor(Color c);
  Color disabled_text_color() const { return disabled_text_color_; }
  void SetDisabledTextColor(Color c);
  const Padding& text_padding() const { return text_padding_; }
  void SetTextPadding(const Padding& p);
  int font() const { return font_; }
  void SetFont(int font_id);
  HAlign align() const { return align_; }
  VAlign valign() const { return valign_; }
  void SetAlign(HAlign h, VAlign v);
  bool word_wrap() const { return word_wrap_; }
  void SetWordWrap(bool wrap);

  AttrResult SetAttribute(std::string_view name, std::string_view value) override;
  void Paint(Canvas& canvas) override;

 protected:
  explicit Label(ControlKind kind);
  // Colour the text is drawn in now (state dependent in derived controls).
  virtual Color CurrentTextColor() const;
  virtual void PaintState(Canvas& canvas) {}
  virtual void PaintText(Canvas& canvas);
  // Text as drawn (an edit may mask or extend it).
  virtual std::string DisplayText() const { return text_; }
  FontSpec ResolveFont() const;
  // The font at the canvas's scale, and the text area (inside the text padding) in its
  // device pixels: where text is measured and placed.
  FontSpec DeviceFont(const Canvas& canvas) const;
  Rect DeviceTextBox(const Canvas& canvas) const;

 private:
  std::string text_;
  Color text_color_ = 0xFF000000;
  Color disabled_text_color_ = 0;
  Padding text_padding_;
  int font_ = -1;
  HAlign align_;
  VAlign valign_ = VAlign::kCenter;
  bool word_wrap_ = false;
};

}  // namespace skinui
