// A horizontal progress bar: the background picture is the track, the fore picture is
// revealed from the left in proportion to value within [min, max]; corners rounded by
// borderround. UI thread only.
#pragma once

#include "skinui/label.h"

namespace skinui {

class Progress : public Label {
 public:
  Progress() : Label(ControlKind::kProgress) { SetAlign(HAlign::kCenter, VAlign::kCenter); }

  int min() const { return min_; }
  int max() const { return max_; }
  int value() const { return value_; }
  // Clamped to [min, max].
  void SetValue(int v);
  void SetRange(int min, int max);
  const std::string& fore_image() const { return fore_image_name_; }
  void SetForeImage(std::string_view name);

  AttrResult SetAttribute(std::string_view name, std::string_view value) override;
  void Paint(Canvas& canvas) override;

 private:
  int min_ = 0;
  int max_ = 100;
  int value_ = 0;
  Color fore_color_ = 0;
  std::string fore_image_name_;
  ImagePtr fore_image_;
};

}  // namespace skinui
