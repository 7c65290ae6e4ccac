// What the toolkit records of its UI thread: the first frame, the frames, and the longest
// stretch spent away from the event wait; and the window's first-frame hook.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "skin_env.h"
#include "skinui/app.h"

namespace skinui_test {
namespace {
using namespace std::chrono_literals;

constexpr int kWaitMs = 5000;

// A window whose handler of kMsgUser keeps the UI thread busy for `busy`.
class BusyWindow : public TestWindow {
 public:
  BusyWindow() : TestWindow("kelvan_install_messagebox.xml") {}
  std::chrono::milliseconds busy{0};
  int handled = 0;
  int first_frames = 0;

 protected:
  intptr_t HandleMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled_out) override {
    if (msg != skinui::kMsgUser) return TestWindow::HandleMessage(msg, wparam, lparam, handled_out);
    std::this_thread::sleep_for(busy);
    ++handled;
    handled_out = true;
    return 0;
  }
  void OnFirstFrame() override { ++first_frames; }
};

TEST(LoopStats, AFrameAndALongHandlerAreCounted) {
  ASSERT_TRUE(skinui::HasVideo());
  BusyWindow w;
  ASSERT_TRUE(w.Create({.visible = true}));
  ASSERT_TRUE(skinui::RunUntil([&] { return skinui::GetLoopStats().first_frame_ns != 0 && w.first_frames == 1; },
                               kWaitMs));
  const skinui::LoopStats before = skinui::GetLoopStats();
  EXPECT_GE(before.frames, 1);

  // A quick handler is no long stretch; a slow one is, and it is measured.
  w.busy = 0ms;
  ASSERT_TRUE(w.PostMessage(skinui::kMsgUser));
  ASSERT_TRUE(skinui::RunUntil([&] { return w.handled == 1; }, kWaitMs));
  w.busy = 120ms;
  ASSERT_TRUE(w.PostMessage(skinui::kMsgUser));
  ASSERT_TRUE(skinui::RunUntil([&] { return w.handled == 2; }, kWaitMs));
  skinui::RunUntil([] { return false; }, 60);  // the next wait ends the stretch
  const skinui::LoopStats after = skinui::GetLoopStats();
  EXPECT_EQ(after.first_frame_ns, before.first_frame_ns) << "the first frame stays the first";
  EXPECT_GE(after.longest_stretch_ns, 120'000'000);
  EXPECT_GE(after.stretches_over_50ms, before.stretches_over_50ms + 1);

  // A repaint is a frame; the first-frame hook ran once only.
  w.Invalidate();
  skinui::PumpEvents();
  EXPECT_GT(skinui::GetLoopStats().frames, after.frames);
  EXPECT_EQ(w.first_frames, 1);
}

}  // namespace
}  // namespace skinui_test
