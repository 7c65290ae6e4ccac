/*
 * Keeps a bar's range and value clamped, and paints the bar. Painting draws the track colour and
 * picture, then the filled part cut from a full-width fore layer, with rounded corners applied
 * both to the fill and to the whole bar, and finally Label's text on top.
 */
#include "skinui/progress.h"

#include <algorithm>

namespace skinui {

void Progress::SetValue(int v) {
  // Because the value is clamped first, an out-of-range value that clamps to the current one
  // causes no repaint.
  v = std::clamp(v, min_, max_);
  if (v == value_) return;
  value_ = v;
  Invalidate();
}

void Progress::SetRange(int min, int max) {
  // A reversed range is swapped, so SetRange(100, 0) acts as (0, 100); the value is then clamped
  // into the new range.
  if (max < min) std::swap(min, max);
  min_ = min;
  max_ = max;
  value_ = std::clamp(value_, min_, max_);
  Invalidate();
}

void Progress::SetForeImage(std::string_view name) {
  fore_image_name_ = std::string(name);
  fore_image_ = ResolveImage(name);
  Invalidate();
}

AttrResult Progress::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "min" || name == "max" || name == "value") {
    auto v = ParseInt(value);
    if (!v) return AttrResult::kBadValue;
    if (name == "min") min_ = *v;
    else if (name == "max") max_ = *v;
    else value_ = *v;
    // Each of min, max and value is clamped as it arrives, so order matters: value="150" before
    // max="200" leaves the value at 100, because the default max of 100 was applied first.
    if (max_ < min_) max_ = min_;
    value_ = std::clamp(value_, min_, max_);
  } else if (name == "foreimage") {
    fore_image_name_ = std::string(value);
    fore_image_ = ResolveImage(value);
  } else if (name == "forecolor") {
    auto v = ParseColor(value);
    if (!v) return AttrResult::kBadValue;
    fore_color_ = *v;
  } else if (name == "hor") {
    auto v = ParseBool(value);
    if (!v || !*v) return AttrResult::kBadValue;  // only horizontal bars are drawn
  } else {
    return Label::SetAttribute(name, value);
  }
  return AttrResult::kOk;
}

void Progress::Paint(Canvas& canvas) {
  if (!visible() || pos_.Empty()) return;
  const Size round = border_round();
  // Drawn on a layer of its own so that the rounded corners cut both pictures.
  Canvas layer(pos_.Width(), pos_.Height(), canvas.scale());
  Rect local{0, 0, pos_.Width(), pos_.Height()};
  if (ColorA(bk_color()) != 0) layer.FillRect(local, bk_color());
  if (ImagePtr track = ResolveImage(bk_image())) layer.DrawImage(*track, local);
  long span = static_cast<long>(max_) - min_;
  // The difference between max and min is taken in long. With min 0, max 100, value 25 and width
  // 200, the fill is 50; when min equals max, no fill is drawn.
  int fill = span > 0 ? static_cast<int>((static_cast<long>(value_) - min_) * local.Width() / span) : 0;
  if (fill > 0) {
    // The filled part is a rounded bar of its own, so its leading end is round too.
    Canvas bar(local.Width(), local.Height(), canvas.scale());
    if (ColorA(fore_color_) != 0) bar.FillRect(local, fore_color_);
    if (fore_image_) bar.DrawImage(*fore_image_, local);
    Rect filled{0, 0, fill, local.bottom};
    // Masking the filled rectangle with the same radii rounds its right end as well as its left.
    bar.MaskRoundRect(filled, round.width, round.height);
    layer.DrawCanvas(bar, 0, 0);
  }
  if (round.width > 0 && round.height > 0) layer.MaskRoundRect(local, round.width, round.height);
  canvas.DrawCanvas(layer, pos_.left, pos_.top);
  // Text goes onto the main canvas after the layer, so the corner masks never cut it.
  PaintText(canvas);
}

}  // namespace skinui
