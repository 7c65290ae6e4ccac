/*
 * Implements a check box on top of Button: the selected flag changes which picture and text colour
 * are used, and Activate runs Button's click handling before it toggles. Select is the only path
 * that sends "selectchanged"; layout values set the flag directly.
 */
#include "skinui/option.h"

#include "skinui/control_host.h"

namespace skinui {

void Option::Select(bool selected, bool notify) {
  // Setting the current state again neither invalidates nor notifies.
  if (selected == selected_) return;
  selected_ = selected;
  Invalidate();
  if (notify && host()) host()->SendNotify(this, NotifyType::kSelectChanged);
}

void Option::SetSelectedImage(std::string_view name) {
  selected_image_.name = std::string(name);
  selected_image_.image = ResolveImage(name);
  Invalidate();
}

AttrResult Option::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "selected") {
    auto v = ParseBool(value);
    if (!v) return AttrResult::kBadValue;
    selected_ = *v;
  } else if (name == "selectedimage" || name == "selectedhotimage") {
    NamedImage& slot = name == "selectedimage" ? selected_image_ : selected_hot_image_;
    slot.name = std::string(value);
    slot.image = ResolveImage(value);
  } else if (name == "selectedtextcolor") {
    auto v = ParseColor(value);
    if (!v) return AttrResult::kBadValue;
    selected_text_color_ = *v;
  } else {
    return Button::SetAttribute(name, value);
  }
  return AttrResult::kOk;
}

void Option::Activate() {
  Button::Activate();  // "click" arrives before the toggle
  Select(!selected_);
}

void Option::PaintState(Canvas& canvas) {
  if (selected_) {
    // The hot picture is used only while the option is hot and enabled and a hot picture was
    // given; otherwise the plain selected picture is used.
    const ImagePtr& img = (hot() && enabled() && selected_hot_image_.image) ? selected_hot_image_.image : selected_image_.image;
    if (img) {
      canvas.DrawImage(*img, pos_);
      return;
    }
  }
  // When unselected, or when selected with no picture, Button draws its usual state.
  Button::PaintState(canvas);
}

Color Option::CurrentTextColor() const {
  if (selected_ && ColorA(selected_text_color_) != 0) return selected_text_color_;
  return Button::CurrentTextColor();
}

}  // namespace skinui
