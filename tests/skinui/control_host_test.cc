// Controls reach their window only through ControlHost: attached to a host of the test's own,
// with no window at all, they ask it for repaints, layouts and fonts and tell it what the
// user did, as a window would see it.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <memory>
#include <utility>
#include <vector>

#include "skinui/button.h"
#include "skinui/container.h"
#include "skinui/control_host.h"
#include "skinui/edit.h"
#include "skinui/label.h"
#include "skinui/option.h"

namespace {
using skinui::Control;
using skinui::NotifyType;

class RecordingHost : public skinui::ControlHost {
 public:
  void Invalidate() override { ++repaints; }
  void NeedLayout() override { ++layouts; }
  skinui::FontSpec Font(int id) const override {
    skinui::FontSpec spec;
    spec.size = 100 + id;
    return spec;
  }
  void SendNotify(Control* sender, NotifyType type, uintptr_t) override { notes.emplace_back(sender, type); }

  int repaints = 0;
  int layouts = 0;
  std::vector<std::pair<Control*, NotifyType>> notes;
};

// A label that shows which font it would draw with.
class FontProbe : public skinui::Label {
 public:
  using Label::ResolveFont;
};

TEST(ControlHost, ControlsTellTheirHostWithoutAWindow) {
  RecordingHost host;
  skinui::Container root(skinui::Container::Direction::kVertical);
  root.AttachTo(&host, nullptr);
  // Children added after the root was attached belong to the same host.
  auto button = std::make_unique<skinui::Button>();
  auto option = std::make_unique<skinui::Option>();
  auto edit = std::make_unique<skinui::Edit>();
  auto label = std::make_unique<FontProbe>();
  skinui::Button* b = button.get();
  skinui::Option* o = option.get();
  skinui::Edit* e = edit.get();
  FontProbe* l = label.get();
  root.Add(std::move(button));
  root.Add(std::move(option));
  root.Add(std::move(edit));
  root.Add(std::move(label));
  for (Control* c : std::initializer_list<Control*>{b, o, e, l}) EXPECT_EQ(c->host(), &host);
  EXPECT_EQ(host.layouts, 4);  // one per child added

  b->OnMouseDown(1, 1);
  b->OnMouseUp(1, 1, /*inside=*/true);
  b->OnMouseDown(1, 1);
  b->OnMouseUp(1, 1, /*inside=*/false);  // released outside: no click
  o->Select(true, /*notify=*/true);
  o->Select(false, /*notify=*/false);
  e->OnFocus(true);
  e->OnTextInput("a");
  e->OnKey(SDLK_RETURN);
  EXPECT_EQ(host.notes, (std::vector<std::pair<Control*, NotifyType>>{{b, NotifyType::kClick},
                                                                      {o, NotifyType::kSelectChanged},
                                                                      {e, NotifyType::kTextChanged},
                                                                      {e, NotifyType::kReturn}}));
  EXPECT_GT(host.repaints, 0);

  l->SetFont(7);
  EXPECT_EQ(l->ResolveFont().size, 107);
}

TEST(ControlHost, ADetachedControlTellsNobody) {
  skinui::Button button;
  EXPECT_EQ(button.host(), nullptr);
  button.OnMouseDown(1, 1);
  button.OnMouseUp(1, 1, /*inside=*/true);  // nothing to tell, nothing to crash on
  FontProbe label;
  label.SetFont(3);
  EXPECT_EQ(label.ResolveFont().size, skinui::FontSpec{}.size);
}

}  // namespace
