#include "skin_env.h"

#include <gtest/gtest.h>

#include "platform/resources.h"
#include "skinui/app.h"
#include "skinui/option.h"
#include "skinui/skin.h"

namespace skinui_test {

void TestWindow::Notify(const skinui::Notification& n) {
  int selected = -1;
  if (auto* o = dynamic_cast<skinui::Option*>(n.sender)) selected = o->selected();
  seen.push_back(Seen{n.type, n.sender ? n.sender->name() : "", n.wparam, selected});
  if (on_notify) on_notify(n);
}

intptr_t TestWindow::HandleMessage(uint32_t msg, uintptr_t wparam, intptr_t, bool& handled) {
  if (msg != skinui::kMsgClose) {
    messages.emplace_back(msg, wparam);
    handled = true;
  }
  return 0;
}

namespace {
class SkinEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(skinui::Skin::Instance().SetZip(platform::FindResource("ZIPRES", 102)))
        << "the test program carries no readable skin package";
    ASSERT_TRUE(skinui::Initialize());
  }
  void TearDown() override { skinui::Shutdown(); }
};
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SkinEnvironment);
}  // namespace

}  // namespace skinui_test
