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
  // Part of the handler's time spent inside a named piece of work.
  std::chrono::milliseconds named_busy{0};
  int handled = 0;
  int first_frames = 0;

 protected:
  intptr_t HandleMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled_out) override {
    if (msg != skinui::kMsgUser) return TestWindow::HandleMessage(msg, wparam, lparam, handled_out);
    std::this_thread::sleep_for(busy);
    if (named_busy > 0ms) {
      skinui::StretchWork work("named piece");
      std::this_thread::sleep_for(named_busy);
    }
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

// The longest stretch is put down to what took longest in it: a named piece when it outlasts
// the rest of the handler, the event handling around it otherwise.
TEST(LoopStats, TheLongestStretchNamesItsLongestPiece) {
  ASSERT_TRUE(skinui::HasVideo());
  BusyWindow w;
  ASSERT_TRUE(w.Create({.visible = true}));
  ASSERT_TRUE(skinui::RunUntil([&] { return skinui::GetLoopStats().first_frame_ns != 0; }, kWaitMs));
  // Each case's stretch outlasts every stretch before it (the window's first repaints
  // included), so that it becomes the longest: `extra` comes on top of the longest so far.
  struct Case {
    bool named_longer;
    const char* expected;
  };
  const Case cases[] = {{true, "named piece"}, {false, "events"}, {true, "named piece"}};
  for (const Case& c : cases) {
    const auto longest = std::chrono::nanoseconds(skinui::GetLoopStats().longest_stretch_ns);
    const auto extra = std::chrono::duration_cast<std::chrono::milliseconds>(longest) + 60ms;
    w.busy = c.named_longer ? 10ms : extra;
    w.named_busy = c.named_longer ? extra : 20ms;
    const int before = w.handled;
    ASSERT_TRUE(w.PostMessage(skinui::kMsgUser));
    ASSERT_TRUE(skinui::RunUntil([&] { return w.handled == before + 1; }, kWaitMs));
    skinui::RunUntil([] { return false; }, 60);  // the next wait ends the stretch
    const skinui::LoopStats s = skinui::GetLoopStats();
    EXPECT_GE(s.longest_stretch_ns, (w.busy + w.named_busy) / 1ns);
    EXPECT_STREQ(s.longest_stretch_work, c.expected) << w.busy.count() << " + " << w.named_busy.count() << " ms";
  }
}

}  // namespace
}  // namespace skinui_test
