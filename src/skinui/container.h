// Containers hold child controls and place them: a vertical layout stacks its children top
// to bottom, a horizontal one left to right. Children with a fixed size along the stacking
// direction keep it; the others share what is left equally. A child without a fixed size
// across the direction fills the container minus its paddings. Hidden children take no room;
// floating children sit at their own position. UI thread only.
#pragma once

#include <memory>
#include <vector>

#include "skinui/control.h"

namespace skinui {

class Container : public Control {
 public:
  enum class Direction { kVertical, kHorizontal };
  explicit Container(Direction direction) : Control(ControlKind::kContainer), direction_(direction) {}

  Direction direction() const { return direction_; }
  void Add(std::unique_ptr<Control> child);
  size_t count() const { return children_.size(); }
  Control* child(size_t i) const { return children_[i].get(); }

  AttrResult SetAttribute(std::string_view name, std::string_view value) override;
  void Layout(const Rect& rc) override;
  void Paint(Canvas& canvas) override;
  Control* HitTest(int x, int y) override;
  Control* FindByName(std::string_view name) override;
  void AttachTo(ControlHost* host, Container* parent) override;

 private:
  Direction direction_;
  Padding inset_;
  int child_padding_ = 0;
  std::vector<std::unique_ptr<Control>> children_;
};

}  // namespace skinui
