/*
 * Gives a Label click behaviour: the mouse callbacks set two flags, hot (pointer over it) and
 * pushed (pressed), and each change invalidates, so the next paint picks the picture and text
 * colour for that state. Pictures are resolved once by name and kept beside the name. A release
 * over the enabled, shown button calls Activate, which notifies the host of a click.
 */
#include "skinui/button.h"

#include <utility>

#include "skinui/control_host.h"

namespace skinui {

void Button::SetImage(ImageState s, std::string_view name) {
  auto& slot = images_[static_cast<int>(s)];
  slot.name = std::string(name);
  slot.image = ResolveImage(name);
  Invalidate();
}

void Button::SetStateImages(std::string_view normal, std::string_view hot, std::string_view pushed) {
  SetImage(ImageState::kNormal, normal);
  SetImage(ImageState::kHot, hot);
  SetImage(ImageState::kPushed, pushed);
}

AttrResult Button::SetAttribute(std::string_view name, std::string_view value) {
  static constexpr std::pair<std::string_view, ImageState> kImages[] = {
      {"normalimage", ImageState::kNormal}, {"hotimage", ImageState::kHot},
      {"pushedimage", ImageState::kPushed}, {"disabledimage", ImageState::kDisabled}};
  for (const auto& [attr, state] : kImages) {
    if (name == attr) {
      auto& slot = images_[static_cast<int>(state)];
      slot.name = std::string(value);
      slot.image = ResolveImage(value);
      return AttrResult::kOk;
    }
  }
  if (name == "hottextcolor" || name == "pushedtextcolor") {
    auto v = ParseColor(value);
    // A value that does not parse leaves the current colour as it was.
    if (!v) return AttrResult::kBadValue;
    (name == "hottextcolor" ? hot_text_color_ : pushed_text_color_) = *v;
    return AttrResult::kOk;
  }
  return Label::SetAttribute(name, value);
}

const ImagePtr& Button::StateImage() const {
  auto pick = [this](ImageState s) -> const ImagePtr& { return images_[static_cast<int>(s)].image; };
  // The order matters. A disabled button shows only its disabled picture or the normal one. Pushed
  // needs the pointer still over the button, and a press dragged off shows the hot picture. When
  // the chosen state has no picture, the normal one is returned, and that may be empty too.
  if (!enabled() && pick(ImageState::kDisabled)) return pick(ImageState::kDisabled);
  if (enabled() && pushed_ && hot_ && pick(ImageState::kPushed)) return pick(ImageState::kPushed);
  if (enabled() && (hot_ || pushed_) && pick(ImageState::kHot)) return pick(ImageState::kHot);
  return pick(ImageState::kNormal);
}

void Button::PaintState(Canvas& canvas) {
  if (const ImagePtr& img = StateImage()) canvas.DrawImage(*img, pos_);
}

Color Button::CurrentTextColor() const {
  // A colour whose alpha is 0, which is the default, counts as unset and falls through to the
  // label's colour.
  if (enabled() && pushed_ && hot_ && ColorA(pushed_text_color_) != 0) return pushed_text_color_;
  if (enabled() && hot_ && ColorA(hot_text_color_) != 0) return hot_text_color_;
  return Label::CurrentTextColor();
}

void Button::OnMouseEnter() {
  hot_ = true;
  Invalidate();
}

void Button::OnMouseLeave() {
  hot_ = false;
  Invalidate();
}

void Button::OnMouseDown(int, int) {
  pushed_ = true;
  Invalidate();
}

void Button::OnMouseUp(int, int, bool inside) {
  pushed_ = false;
  Invalidate();
  // A release always clears pushed, but it clicks only when it lands over the button.
  if (inside && enabled() && IsShown()) Activate();
}

void Button::SetEnabled(bool e) {
  // Dropping pushed stops a button that is disabled mid-press from staying drawn as pressed.
  if (!e) pushed_ = false;
  Label::SetEnabled(e);
}

void Button::Activate() {
  if (host()) host()->SendNotify(this, NotifyType::kClick);
}

}  // namespace skinui
