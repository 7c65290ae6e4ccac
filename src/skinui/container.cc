/*
 * Lays out, paints, hit-tests and searches a list of owned child controls stacked along one
 * direction. Add attaches a child to the container's host and asks for a new layout, and AttachTo
 * passes a host down the whole subtree. Layout makes two passes over the children. The first sums
 * fixed sizes, paddings and gaps to find what is left for children without a fixed size. The
 * second places each child at a running cursor. Paint and HitTest then use the rects that Layout
 * stored: later children are drawn on top and are tested first.
 */
#include "skinui/container.h"

#include <algorithm>

namespace skinui {

void Container::Add(std::unique_ptr<Control> child) {
  // The child is attached before it is stored. A child added to an attached container gets the
  // host at once; one added earlier gets it when the container itself is attached.
  child->AttachTo(host(), this);
  children_.push_back(std::move(child));
  NeedLayout();
}

void Container::AttachTo(ControlHost* host, Container* parent) {
  Control::AttachTo(host, parent);
  // Every child is re-attached, so a subtree built while detached learns the host when its root is
  // attached; grandchildren are reached through this same override.
  for (auto& c : children_) c->AttachTo(host, this);
}

AttrResult Container::SetAttribute(std::string_view name, std::string_view value) {
  if (name == "inset") {
    // Exactly four integers are needed, in the order of Padding's fields; a bad value leaves
    // inset_ unchanged.
    auto v = ParseIntList(value, 4, 4);
    if (!v) return AttrResult::kBadValue;
    inset_ = Padding{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
    return AttrResult::kOk;
  }
  if (name == "childpadding") {
    auto v = ParseInt(value);
    if (!v) return AttrResult::kBadValue;
    child_padding_ = *v;
    return AttrResult::kOk;
  }
  // Names not handled here go to Control, which handles the shared attributes or reports kUnknown.
  return Control::SetAttribute(name, value);
}

void Container::Layout(const Rect& rc) {
  pos_ = rc;
  Rect content = rc.Deflate(inset_);
  const bool vertical = direction_ == Direction::kVertical;
  const int available = vertical ? content.Height() : content.Width();

  // Room taken by fixed sizes and paddings along the stacking direction.
  long need = 0;
  // autos counts flowing children with no fixed size along the direction; flowing counts every
  // visible non-floating child, so gaps go only between those.
  int autos = 0, flowing = 0;
  for (auto& c : children_) {
    if (!c->visible() || c->is_float()) continue;
    const Padding& p = c->padding();
    need += vertical ? p.top + p.bottom : p.left + p.right;
    int fixed = vertical ? c->fixed_height() : c->fixed_width();
    if (fixed > 0) need += fixed;
    else ++autos;
    ++flowing;
  }
  // n flowing children have n-1 gaps. For example: vertical, content height 300, one child fixed
  // at 100 and two auto children, no paddings, childpadding 10. Then need = 100 + 2*10 = 120 and
  // remain = 180.
  if (flowing > 1) need += static_cast<long>(child_padding_) * (flowing - 1);
  long remain = std::max(0L, available - need);
  long share = autos > 0 ? remain / autos : 0;
  // extra is the remainder of the division and goes to the last auto child, so auto sizes add up
  // to remain exactly: with remain 181 and two autos the sizes are 90 and 91.
  long extra = autos > 0 ? remain - share * autos : 0;

  long cursor = vertical ? content.top : content.left;
  int seen_autos = 0;
  for (auto& c : children_) {
    // Hidden children are skipped, but floating ones are still laid out below.
    if (!c->visible()) continue;
    const Padding& p = c->padding();
    if (c->is_float()) {
      const Rect& f = c->float_pos();
      int w = c->fixed_width() > 0 ? c->fixed_width() : f.Width();
      int h = c->fixed_height() > 0 ? c->fixed_height() : f.Height();
      // A float position is relative to rc, the container's outer rect, not to the inset content
      // rect; a fixed size wins over the width or height of float_pos.
      c->Layout({rc.left + f.left, rc.top + f.top, rc.left + f.left + w, rc.top + f.top + h});
      continue;
    }
    int fixed_main = vertical ? c->fixed_height() : c->fixed_width();
    long main = fixed_main;
    if (fixed_main <= 0) {
      ++seen_autos;
      // seen_autos equals autos only for the last auto child, which alone receives the extra
      // pixels.
      main = share + (seen_autos == autos ? extra : 0);
    }
    int fixed_cross = vertical ? c->fixed_width() : c->fixed_height();
    long cross_room = vertical ? content.Width() - p.left - p.right : content.Height() - p.top - p.bottom;
    // cross_room goes negative when paddings exceed the content size, so it is held at zero.
    long cross = fixed_cross > 0 ? fixed_cross : std::max(0L, cross_room);
    Rect r;
    if (vertical) {
      cursor += p.top;
      long x = content.left + p.left;
      r = Rect{static_cast<int>(x), static_cast<int>(cursor), static_cast<int>(x + cross), static_cast<int>(cursor + main)};
      // The gap is added after every child, including the last one; the cursor is not read after
      // the loop.
      cursor += main + p.bottom + child_padding_;
    } else {
      cursor += p.left;
      long y = content.top + p.top;
      r = Rect{static_cast<int>(cursor), static_cast<int>(y), static_cast<int>(cursor + main), static_cast<int>(y + cross)};
      cursor += main + p.right + child_padding_;
    }
    // Keep coordinates in a sane range whatever a layout asks for.
    auto clampc = [](int v) { return std::clamp(v, -4 * kMaxCoordinate, 4 * kMaxCoordinate); };
    r = Rect{clampc(r.left), clampc(r.top), clampc(r.right), clampc(r.bottom)};
    cursor = std::clamp(cursor, -4L * kMaxCoordinate, 4L * kMaxCoordinate);
    c->Layout(r);
  }
}

void Container::Paint(Canvas& canvas) {
  // An empty rect skips the whole subtree, children included.
  if (!visible() || pos_.Empty()) return;
  PaintBackground(canvas);
  // Children are clipped to the container's rect, so any part laid out beyond it is not drawn.
  canvas.PushClip(pos_);
  for (auto& c : children_) c->Paint(canvas);
  canvas.PopClip();
}

Control* Container::HitTest(int x, int y) {
  if (!visible() || !pos_.Contains(x, y)) return nullptr;
  // Reverse order lets the last child, which is painted on top, win. The container never returns
  // itself, only a hit child or nullptr.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it)
    if (Control* hit = (*it)->HitTest(x, y)) return hit;
  return nullptr;
}

Control* Container::FindByName(std::string_view name) {
  // The container's own name is checked first; after that the search is depth-first in child order
  // and returns the first match.
  if (Control::FindByName(name)) return this;
  for (auto& c : children_)
    if (Control* found = c->FindByName(name)) return found;
  return nullptr;
}

}  // namespace skinui
