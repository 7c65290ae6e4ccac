// A check box: a button that keeps a selected state and shows the selected picture while
// selected. A click sends "click" first, then toggles and sends "selectchanged", so a click
// handler still sees the state before the toggle. UI thread only.
#pragma once

#include "skinui/button.h"

namespace skinui {

class Option : public Button {
 public:
  Option() : Button(ControlKind::kOption) {}

  bool selected() const { return selected_; }
  // Changes the state; when it changes and notify is set, sends "selectchanged".
  void Select(bool selected, bool notify = true);
  const std::string& selected_image() const { return selected_image_.name; }
  void SetSelectedImage(std::string_view name);

  AttrResult SetAttribute(std::string_view name, std::string_view value) override;
  void Activate() override;

 protected:
  void PaintState(Canvas& canvas) override;
  Color CurrentTextColor() const override;

 private:
  bool selected_ = false;
  NamedImage selected_image_;
  NamedImage selected_hot_image_;
  Color selected_text_color_ = 0;
};

}  // namespace skinui
