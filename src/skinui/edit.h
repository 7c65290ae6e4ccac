// A one-line text field. While enabled it takes the keyboard focus on a click, accepts typed
// text and Backspace, and sends "textchanged" after each change and "return" on Enter. Its
// native background colour fills the text area while it has the focus. UI thread only.
#pragma once

#include "skinui/label.h"

namespace skinui {

class Edit : public Label {
 public:
  Edit() : Label(ControlKind::kEdit) {}

  Color native_bk_color() const { return native_bk_color_; }
  void SetNativeBkColor(Color c);
  int max_chars() const { return max_chars_; }
  bool read_only() const { return read_only_; }
  void SetReadOnly(bool r) { read_only_ = r; }
  bool focused() const { return focused_; }

  AttrResult SetAttribute(std::string_view name, std::string_view value) override;
  bool TakesMouse() const override { return true; }
  void OnFocus(bool focused) override;
  void OnTextInput(std::string_view utf8) override;
  void OnKey(int sdl_keycode) override;

 protected:
  void PaintState(Canvas& canvas) override;
  void PaintText(Canvas& canvas) override;

 private:
  Color native_bk_color_ = 0;
  int max_chars_ = 255;
  bool read_only_ = false;
  bool focused_ = false;
};

}  // namespace skinui
