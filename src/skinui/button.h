// A clickable label with a picture per state: normal, hot (under the mouse), pushed and
// disabled. A press and release inside the button sends a "click" notification to its
// window. UI thread only.
#pragma once

#include "skinui/label.h"

namespace skinui {

class Button : public Label {
 public:
  Button() : Button(ControlKind::kButton) {}

  enum class ImageState { kNormal, kHot, kPushed, kDisabled };
  const std::string& image(ImageState s) const { return images_[static_cast<int>(s)].name; }
  void SetImage(ImageState s, std::string_view name);
  // The usual trio in one call: normal, hot and pushed.
  void SetStateImages(std::string_view normal, std::string_view hot, std::string_view pushed);

  bool hot() const { return hot_; }
  bool pushed() const { return pushed_; }

  AttrResult SetAttribute(std::string_view name, std::string_view value) override;
  bool TakesMouse() const override { return true; }
  void OnMouseEnter() override;
  void OnMouseLeave() override;
  void OnMouseDown(int x, int y) override;
  void OnMouseUp(int x, int y, bool inside) override;
  void SetEnabled(bool e) override;

  // What a completed click does: notify "click". Options also toggle.
  virtual void Activate();

 protected:
  explicit Button(ControlKind kind) : Label(kind) {}
  struct NamedImage {
    std::string name;
    ImagePtr image;
  };
  void PaintState(Canvas& canvas) override;
  Color CurrentTextColor() const override;
  // Picture for the current state, falling back to the normal one.
  const ImagePtr& StateImage() const;

 private:
  NamedImage images_[4];
  Color hot_text_color_ = 0;
  Color pushed_text_color_ = 0;
  bool hot_ = false;
  bool pushed_ = false;
};

}  // namespace skinui
