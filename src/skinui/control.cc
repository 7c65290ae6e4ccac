/*
 * Implements the base control's setters, attribute parsing, background painting and default
 * hit-test and name lookup. Setters that change geometry call NeedLayout, and those that change
 * only looks call Invalidate. Both reach the window only through the host set by AttachTo, so
 * changes made before attachment are stored without any request. SetAttribute writes fields
 * directly and makes neither request. Paint and HitTest rely on pos_ as set by the last Layout.
 */
#include "skinui/control.h"

#include "skinui/container.h"
#include "skinui/skin.h"
#include "skinui/control_host.h"

namespace skinui {

std::string_view KindName(ControlKind kind) {
  switch (kind) {
    case ControlKind::kContainer: return "Container";
    case ControlKind::kLabel: return "Label";
    case ControlKind::kButton: return "Button";
    case ControlKind::kOption: return "Option";
    case ControlKind::kEdit: return "Edit";
    case ControlKind::kProgress: return "Progress";
  }
  // Reached only for values outside the listed enumerators, since the switch has no default.
  return "?";
}

void Control::SetFixedWidth(int w) {
  // A negative width becomes 0, which means take what the container gives. Setting the same value
  // again asks for no layout.
  if (w < 0) w = 0;
  if (w == fixed_width_) return;
  fixed_width_ = w;
  NeedLayout();
}

void Control::SetFixedHeight(int h) {
  if (h < 0) h = 0;
  if (h == fixed_height_) return;
  fixed_height_ = h;
  NeedLayout();
}

void Control::SetPadding(const Padding& p) {
  if (p == padding_) return;
  padding_ = p;
  NeedLayout();
}

void Control::SetFloat(bool f, const Rect& pos_in_parent) {
  // Unlike the other setters, SetFloat asks for a layout even when nothing changed.
  float_ = f;
  float_pos_ = pos_in_parent;
  NeedLayout();
}

void Control::SetVisible(bool v) {
  if (v == visible_) return;
  visible_ = v;
  NeedLayout();
}

bool Control::IsShown() const {
  // Walks up through parent_, so a control inside a hidden container counts as not shown even when
  // its own flag is set.
  for (const Control* c = this; c; c = c->parent_)
    if (!c->visible_) return false;
  return true;
}

void Control::SetEnabled(bool e) {
  if (e == enabled_) return;
  enabled_ = e;
  Invalidate();
}

void Control::SetBkColor(Color c) {
  bk_color_ = c;
  Invalidate();
}

// The current skin is asked on every call; a null result is skipped by PaintBackground.
ImagePtr Control::ResolveImage(std::string_view name) { return Skin::Current().LoadImage(name); }

void Control::SetBkImage(std::string_view name) {
  bk_image_name_ = std::string(name);
  bk_image_ = ResolveImage(name);
  Invalidate();
}

void Control::SetBkImage(std::string_view name, ImagePtr image) {
  bk_image_name_ = std::string(name);
  // Takes the image as given with no skin lookup, so decoding can happen elsewhere.
  bk_image_ = std::move(image);
  Invalidate();
}

void Control::SetBorderRound(Size s) {
  border_round_ = s;
  Invalidate();
}

void Control::Invalidate() {
  if (host_) host_->Invalidate();
}

void Control::NeedLayout() {
  if (host_) host_->NeedLayout();
}

void Control::AttachTo(ControlHost* host, Container* parent) {
  host_ = host;
  parent_ = parent;
}

AttrResult Control::SetAttribute(std::string_view name, std::string_view value) {
  auto size_value = [&](int& out) {
    auto v = ParseInt(value);
    // Widths and heights must parse as non-negative integers.
    if (!v || *v < 0) return AttrResult::kBadValue;
    out = *v;
    return AttrResult::kOk;
  };
  if (name == "name") {
    name_ = std::string(value);
  } else if (name == "width") {
    return size_value(fixed_width_);
  } else if (name == "height") {
    return size_value(fixed_height_);
  } else if (name == "padding") {
    auto v = ParseIntList(value, 4, 4);
    if (!v) return AttrResult::kBadValue;
    padding_ = Padding{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
  } else if (name == "float") {
    auto v = ParseBool(value);
    if (!v) return AttrResult::kBadValue;
    float_ = *v;
  } else if (name == "pos") {
    auto v = ParseIntList(value, 4, 4);
    // pos needs right >= left and bottom >= top. It also sets the fixed size from the rect:
    // "10,20,110,60" gives 100 by 40.
    if (!v || (*v)[2] < (*v)[0] || (*v)[3] < (*v)[1]) return AttrResult::kBadValue;
    float_pos_ = Rect{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
    fixed_width_ = float_pos_.Width();
    fixed_height_ = float_pos_.Height();
  } else if (name == "visible") {
    auto v = ParseBool(value);
    if (!v) return AttrResult::kBadValue;
    visible_ = *v;
  } else if (name == "enabled") {
    auto v = ParseBool(value);
    if (!v) return AttrResult::kBadValue;
    enabled_ = *v;
  } else if (name == "bkcolor") {
    auto v = ParseColor(value);
    if (!v) return AttrResult::kBadValue;
    bk_color_ = *v;
  } else if (name == "bkimage") {
    // The name is stored even when the image cannot be found.
    bk_image_name_ = std::string(value);
    bk_image_ = ResolveImage(value);
  } else if (name == "borderround") {
    auto v = ParseIntList(value, 2, 2);
    if (!v || (*v)[0] < 0 || (*v)[1] < 0) return AttrResult::kBadValue;
    border_round_ = Size{(*v)[0], (*v)[1]};
  } else if (name == "bordercolor") {
    auto v = ParseColor(value);
    if (!v) return AttrResult::kBadValue;
    border_color_ = *v;
  } else if (name == "bordersize") {
    auto v = ParseInt(value);
    // Border size must lie in 0..64.
    if (!v || *v < 0 || *v > 64) return AttrResult::kBadValue;
    border_size_ = *v;
  } else {
    // kUnknown tells callers that no class along the chain knows the name, as distinct from a bad
    // value.
    return AttrResult::kUnknown;
  }
  return AttrResult::kOk;
}

void Control::PaintBackground(Canvas& canvas) {
  // A fully transparent colour draws nothing.
  if (ColorA(bk_color_) != 0) canvas.FillRoundRect(pos_, border_round_.width, border_round_.height, bk_color_);
  if (bk_image_) canvas.DrawImage(*bk_image_, pos_);
  if (border_size_ > 0 && ColorA(border_color_) != 0) {
    // The border is drawn inside pos_ as four strips. The top and bottom strips span the full
    // width, and the side strips fill only the gap between them, so corners are not painted twice.
    // For pos 0,0,100,50 with b = 2, the left strip covers x 0..2 and y 2..48.
    int b = border_size_;
    canvas.FillRect({pos_.left, pos_.top, pos_.right, pos_.top + b}, border_color_);
    canvas.FillRect({pos_.left, pos_.bottom - b, pos_.right, pos_.bottom}, border_color_);
    canvas.FillRect({pos_.left, pos_.top + b, pos_.left + b, pos_.bottom - b}, border_color_);
    canvas.FillRect({pos_.right - b, pos_.top + b, pos_.right, pos_.bottom - b}, border_color_);
  }
}

void Control::Paint(Canvas& canvas) {
  if (!visible_ || pos_.Empty()) return;
  PaintBackground(canvas);
}

Control* Control::HitTest(int x, int y) {
  if (!visible_ || !pos_.Contains(x, y)) return nullptr;
  // A visible control that does not take the mouse returns nullptr even when the point is inside
  // it.
  return TakesMouse() ? this : nullptr;
}

Control* Control::FindByName(std::string_view name) { return name == name_ ? this : nullptr; }

}  // namespace skinui
