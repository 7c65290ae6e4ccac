// The base of every element of a window: its name, the size and padding the layout gives
// it, visibility, enabled state, background colour and image. A control belongs to exactly
// one window, which owns it through the control tree; pointers returned by lookups stay
// valid until the window object is destroyed. UI thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "skinui/canvas.h"
#include "skinui/geometry.h"
#include "skinui/image.h"

namespace skinui {

class ControlHost;
class Container;

enum class ControlKind { kContainer, kLabel, kButton, kOption, kEdit, kProgress };

// Outcome of applying one layout attribute.
enum class AttrResult { kOk, kUnknown, kBadValue };

class Control {
 public:
  explicit Control(ControlKind kind) : kind_(kind) {}
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  ControlKind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  // Size asked for in the layout; 0 means "take what the container gives".
  int fixed_width() const { return fixed_width_; }
  int fixed_height() const { return fixed_height_; }
  void SetFixedWidth(int w);
  void SetFixedHeight(int h);
  const Padding& padding() const { return padding_; }
  void SetPadding(const Padding& p);
  // A floating control sits at float_pos() relative to its container and takes no room in
  // the flow of its siblings.
  bool is_float() const { return float_; }
  const Rect& float_pos() const { return float_pos_; }
  void SetFloat(bool f, const Rect& pos_in_parent);

  // Position in window coordinates after the last layout pass; meaningful while visible.
  const Rect& pos() const { return pos_; }

  bool visible() const { return visible_; }
  void SetVisible(bool v);
  // Visible itself and every container above it.
  bool IsShown() const;
  bool enabled() const { return enabled_; }
  virtual void SetEnabled(bool e);

  Color bk_color() const { return bk_color_; }
  void SetBkColor(Color c);
  const std::string& bk_image() const { return bk_image_name_; }
  // Image name of the skin or an absolute file path; an image that cannot be found draws
  // nothing.
  void SetBkImage(std::string_view name);
  // The same with the picture already decoded (on another thread, say); `name` is what
  // bk_image() reports.
  void SetBkImage(std::string_view name, ImagePtr image);
  const ImagePtr& bk_image_data() const { return bk_image_; }
  Size border_round() const { return border_round_; }
  void SetBorderRound(Size s);

  Container* parent() const { return parent_; }
  // The window the control belongs to (nullptr before it is attached).
  ControlHost* host() const { return host_; }

  // Applies one layout attribute; derived classes add their own.
  virtual AttrResult SetAttribute(std::string_view name, std::string_view value);

  // Layout and painting, driven by the window.
  virtual void Layout(const Rect& rc) { pos_ = rc; }
  virtual void Paint(Canvas& canvas);
  // The deepest visible control under (x, y) that takes mouse input, or nullptr.
  virtual Control* HitTest(int x, int y);
  virtual bool TakesMouse() const { return false; }
  virtual Control* FindByName(std::string_view name);

  // Mouse and keyboard, from the window (UI thread). Coordinates are window coordinates.
  virtual void OnMouseEnter() {}
  virtual void OnMouseLeave() {}
  virtual void OnMouseDown(int x, int y) {}
  virtual void OnMouseUp(int x, int y, bool inside) {}
  virtual void OnFocus(bool focused) {}
  virtual void OnTextInput(std::string_view utf8) {}
  virtual void OnKey(int sdl_keycode) {}

  // Marks the window for repaint / for a new layout pass.
  void Invalidate();
  void NeedLayout();

  // Used by containers and the window while building the tree.
  virtual void AttachTo(ControlHost* host, Container* parent);

 protected:
  void PaintBackground(Canvas& canvas);
  static ImagePtr ResolveImage(std::string_view name);

  Rect pos_;

 private:
  ControlKind kind_;
  std::string name_;
  int fixed_width_ = 0;
  int fixed_height_ = 0;
  Padding padding_;
  bool float_ = false;
  Rect float_pos_;
  bool visible_ = true;
  bool enabled_ = true;
  Color bk_color_ = 0;
  std::string bk_image_name_;
  ImagePtr bk_image_;
  Size border_round_;
  Color border_color_ = 0;
  int border_size_ = 0;
  Container* parent_ = nullptr;
  ControlHost* host_ = nullptr;
};

// Name of a kind as the layouts spell it ("Button", "VerticalLayout" for containers).
std::string_view KindName(ControlKind kind);

}  // namespace skinui
