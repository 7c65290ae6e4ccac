// Windows on SDL's offscreen driver: synthesised clicks, timers, messages posted from other
// threads, close requests and modal loops.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "skin_env.h"
#include "skinui/app.h"
#include "skinui/button.h"
#include "skinui/edit.h"
#include "skinui/option.h"

namespace skinui_test {
namespace {

using skinui::NotifyType;

// The tests assert on each RunUntil result, so a condition not met within this many milliseconds
// fails the test.
constexpr int kWaitMs = 5000;

// Every test needs a video driver. It starts with an empty queue, so seen and messages hold only
// what that test caused.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(skinui::HasVideo()) << "expected a video driver (offscreen without a display)";
    skinui::PumpEvents();  // nothing left over from an earlier test
  }
  // Lays the window out first so that pos() is current, then posts a click at the control's centre
  // in logical window coordinates. The click is only queued; a later RunUntil or modal loop
  // delivers it.
  static bool Click(TestWindow& w, const char* name) {
    w.EnsureLayout();
    auto [x, y] = Center(w.FindControl(name));
    return w.PostClick(x, y);
  }
};

TEST_F(WindowTest, AClickOnAButtonNotifiesItsWindow) {
  TestWindow w("kelvan_install_messagebox.xml");
  ASSERT_TRUE(w.Create({.visible = true}));
  ASSERT_TRUE(Click(w, "confirm_btn"));
  ASSERT_TRUE(skinui::RunUntil([&] { return !w.seen.empty(); }, kWaitMs));
  // Exactly one notification arrives: a button click sends nothing besides kClick.
  ASSERT_EQ(w.seen.size(), 1u);
  EXPECT_EQ(w.seen[0].type, NotifyType::kClick);
  EXPECT_EQ(w.seen[0].sender, "confirm_btn");
}

TEST_F(WindowTest, AnOptionReportsTheClickBeforeItToggles) {
  TestWindow w("kelvan_install_feedback_box.xml");
  ASSERT_TRUE(w.Create({.visible = true}));
  ASSERT_TRUE(w.Find<skinui::Option>("diagnosis_option")->selected());
  ASSERT_TRUE(Click(w, "diagnosis_option"));
  // Waits for two notifications, because clicking an option sends a click and then a selection
  // change.
  ASSERT_TRUE(skinui::RunUntil([&] { return w.seen.size() >= 2; }, kWaitMs));
  ASSERT_EQ(w.seen.size(), 2u);
  EXPECT_EQ(w.seen[0].type, NotifyType::kClick);
  EXPECT_EQ(w.seen[0].selected, 1) << "still selected while the click is handled";
  EXPECT_EQ(w.seen[1].type, NotifyType::kSelectChanged);
  EXPECT_EQ(w.seen[1].selected, 0);
  EXPECT_FALSE(w.Find<skinui::Option>("diagnosis_option")->selected());
}

TEST_F(WindowTest, DisabledAndHiddenControlsTakeNoClicks) {
  TestWindow w("kelvan_install_ui.xml");
  ASSERT_TRUE(w.Create({.visible = true}));
  // install_btn starts disabled; complete_btn lies on the same spot but is hidden.
  ASSERT_TRUE(Click(w, "install_btn"));
  ASSERT_TRUE(Click(w, "close_btn"));  // a later click shows that the first one was handled
  ASSERT_TRUE(skinui::RunUntil([&] { return !w.seen.empty(); }, kWaitMs));
  // Only the close click arrived, so the earlier click reached neither the disabled install_btn
  // nor the hidden complete_btn under it.
  ASSERT_EQ(w.seen.size(), 1u);
  EXPECT_EQ(w.seen[0].sender, "close_btn");

  // Once enabled, the same button takes the same click, so the first miss came from its state and
  // not from its place.
  w.FindControl("install_btn")->SetEnabled(true);
  ASSERT_TRUE(Click(w, "install_btn"));
  ASSERT_TRUE(skinui::RunUntil([&] { return w.seen.size() >= 2; }, kWaitMs));
  EXPECT_EQ(w.seen[1].sender, "install_btn");
}

TEST_F(WindowTest, TypedTextReachesAnEnabledEdit) {
  TestWindow w("kelvan_install_ui.xml");
  ASSERT_TRUE(w.Create({.visible = true}));
  // The edit lies in the custom install card, so that card is shown and the start card hidden
  // before the layout is computed.
  w.FindControl("install_start_card")->SetVisible(false);
  w.FindControl("custom_install_card")->SetVisible(true);
  auto* edit = w.Find<skinui::Edit>("install_path_edit");
  edit->SetText("/opt");
  edit->SetEnabled(true);
  w.EnsureLayout();
  auto [x, y] = Center(edit);
  ASSERT_TRUE(w.PostClick(x - 100, y));  // left of the browse button, which floats over the edit
  ASSERT_TRUE(skinui::RunUntil([&] { return edit->focused(); }, kWaitMs));
  ASSERT_TRUE(w.PostText("/Kelvane"));
  // Waits for any change and then checks the whole value. The typed text is appended to the
  // existing "/opt", and the last notification is a text change.
  ASSERT_TRUE(skinui::RunUntil([&] { return edit->text() != "/opt"; }, kWaitMs));
  EXPECT_EQ(edit->text(), "/opt/Kelvane");
  ASSERT_FALSE(w.seen.empty());
  EXPECT_EQ(w.seen.back().type, NotifyType::kTextChanged);
}

TEST_F(WindowTest, ATimerFiresRepeatedlyUntilKilled) {
  TestWindow w("kelvan_install_ui.xml");
  ASSERT_TRUE(w.Create({}));
  skinui::Control* card = w.FindControl("installing_card");
  // Timer 101010 on installing_card fires every 15 ms. Each expiry arrives as a kTimer
  // notification from that control, with the id in wparam.
  ASSERT_TRUE(w.SetTimer(card, 101010, 15));
  ASSERT_TRUE(skinui::RunUntil([&] { return w.seen.size() >= 3; }, kWaitMs));
  for (const Seen& s : w.seen) {
    EXPECT_EQ(s.type, NotifyType::kTimer);
    EXPECT_EQ(s.sender, "installing_card");
    EXPECT_EQ(s.wparam, 101010u);
  }
  EXPECT_TRUE(w.KillTimer(card, 101010));
  skinui::PumpEvents();  // expiries queued before the kill are dropped
  size_t count = w.seen.size();
  // A further 100 ms of running adds nothing after the kill. A second KillTimer of the same id
  // then returns false.
  skinui::RunUntil([] { return false; }, 100);
  EXPECT_EQ(w.seen.size(), count);
  EXPECT_FALSE(w.KillTimer(card, 101010));
}

TEST_F(WindowTest, MessagesPostedFromOtherThreadsArriveInOrder) {
  TestWindow w("kelvan_install_ui.xml");
  ASSERT_TRUE(w.Create({}));
  constexpr uint32_t kPerThread = 500;
  std::atomic<int> failed_posts{0};
  auto poster = [&](uint32_t msg) {
    for (uint32_t i = 0; i < kPerThread; ++i)
      if (!w.PostMessage(msg, i)) ++failed_posts;
  };
  // Two threads each post wparams 0..499 under their own message id, while this thread runs the
  // loop until HandleMessage has recorded all 1000.
  std::thread a(poster, skinui::kMsgUser + 16), b(poster, skinui::kMsgUser + 17);
  ASSERT_TRUE(skinui::RunUntil([&] { return w.messages.size() == 2 * kPerThread; }, kWaitMs));
  a.join();
  b.join();
  EXPECT_EQ(failed_posts.load(), 0);
  // Order is checked per message id only. The two threads may interleave freely, but each id's
  // wparams must arrive as 0, 1, 2 and so on.
  uintptr_t next16 = 0, next17 = 0;
  for (auto [msg, wparam] : w.messages) {
    uintptr_t& next = msg == skinui::kMsgUser + 16 ? next16 : next17;
    EXPECT_EQ(wparam, next) << "message " << msg;
    next = wparam + 1;
  }
  EXPECT_EQ(next16, kPerThread);
  EXPECT_EQ(next17, kPerThread);
}

TEST_F(WindowTest, AWindowMayRefuseACloseRequest) {
  TestWindow w("kelvan_install_ui.xml");
  ASSERT_TRUE(w.Create({}));
  int asked = 0;
  // Refuses the first close request and accepts every later one.
  w.on_close_request = [&](int) { return ++asked > 1; };
  w.PostMessage(skinui::kMsgUser + 1, 7);
  w.Close(1);
  w.PostMessage(skinui::kMsgUser + 1, 8);
  // The refused request lies between two posted messages. The wait needs both messages and exactly
  // one question, so the window still runs after the refusal.
  ASSERT_TRUE(skinui::RunUntil([&] { return asked == 1 && w.messages.size() == 2; }, kWaitMs));
  EXPECT_FALSE(w.closed()) << "the first request was refused";
  w.Close(5);
  ASSERT_TRUE(skinui::RunUntil([&] { return w.closed(); }, kWaitMs));
  EXPECT_EQ(w.close_code(), 5);
  // A closed window refuses both posted messages and new timers.
  EXPECT_FALSE(w.PostMessage(skinui::kMsgUser + 1, 9)) << "a closed window takes no messages";
  EXPECT_FALSE(w.SetTimer(w.root(), 1, 10));
}

// A message box whose buttons close it with 1, 2 or 8.
class BoxWindow : public TestWindow {
 public:
  // On any click this records whether the owner is enabled, then closes with the code of the
  // button clicked. Other notifications are ignored.
  BoxWindow() : TestWindow("kelvan_install_messagebox.xml") {
    on_notify = [this](const skinui::Notification& n) {
      if (n.type != NotifyType::kClick) return;
      owner_enabled_while_open = owner_ ? owner_->window_enabled() : true;
      if (n.sender->name() == "confirm_btn") Close(1);
      if (n.sender->name() == "cancel_btn") Close(2);
      if (n.sender->name() == "close_btn") Close(8);
    };
  }
  skinui::SkinWindow* owner_ = nullptr;
  bool owner_enabled_while_open = true;
};

TEST_F(WindowTest, AModalBoxReturnsTheCodeOfItsButtonAndReenablesItsOwner) {
  TestWindow owner("kelvan_install_ui.xml");
  ASSERT_TRUE(owner.Create({.visible = true}));
  const std::pair<const char*, int> cases[] = {{"confirm_btn", 1}, {"cancel_btn", 2}, {"close_btn", 8}};
  for (auto [button, code] : cases) {
    SCOPED_TRACE(button);
    BoxWindow box;
    box.owner_ = &owner;
    // The box is created with the owner set. ShowModal later runs the loop and returns the code
    // the box passes to Close.
    ASSERT_TRUE(box.Create({.owner = &owner, .title = "MarovinZebmart"}));
    box.CenterWindow();
    // Queued before the loop starts: a click on the disabled owner, then on the box.
    ASSERT_TRUE(Click(owner, "close_btn"));
    ASSERT_TRUE(Click(box, button));
    EXPECT_EQ(box.ShowModal(), code);
    // Each case also checks that the owner is enabled again once ShowModal returns, and that the
    // click queued on it was never delivered.
    EXPECT_FALSE(box.owner_enabled_while_open) << "the owner is disabled while the box is open";
    EXPECT_TRUE(owner.window_enabled());
    EXPECT_TRUE(owner.seen.empty()) << "the disabled owner took a click";
  }
}

TEST_F(WindowTest, TheDesktopCloseCommandEndsAModalBoxWithZero) {
  BoxWindow box;
  ASSERT_TRUE(box.Create({}));
  ASSERT_TRUE(box.PostDesktopClose());
  // The desktop close ends the modal loop with 0. The second ShowModal returns kModalFailed at
  // once, because the box is already closed.
  EXPECT_EQ(box.ShowModal(), 0);
  EXPECT_EQ(box.ShowModal(), skinui::kModalFailed) << "a closed window cannot run again";
}

TEST_F(WindowTest, ResizingLaysOutAgainWithinTheMaximumSize) {
  TestWindow w("kelvan_install_ui.xml");
  ASSERT_TRUE(w.Create({.visible = true}));
  w.FindControl("custom_install_card")->SetVisible(true);
  // The custom install card needs the taller 664x580 client area. The root card follows the new
  // size from 0,0.
  w.SetClientSize(664, 580);
  w.EnsureLayout();
  EXPECT_EQ(w.client_size(), (skinui::Size{664, 580}));
  EXPECT_EQ(w.FindControl("main_card")->pos(), (skinui::Rect{0, 0, 664, 580}));
  // Below the agreement row: 449 + 12 + 22 + 8 = 491; the browse button floats at 558,2.
  EXPECT_EQ(w.FindControl("browse_btn")->pos(), (skinui::Rect{558, 493, 630, 521}));
  w.SetClientSize(900, 900);
  // When asked for 900x900, the window is held to the layout's maximum of 664x588.
  EXPECT_EQ(w.client_size(), (skinui::Size{664, 588}));
}

TEST_F(WindowTest, ClipboardTextRoundTrips) {
  // The text includes a newline, so the round trip keeps it unchanged.
  ASSERT_TRUE(skinui::SetClipboardText("Diagnosis Path: x/y\nChannel Id: 7"));
  EXPECT_EQ(skinui::GetClipboardText(), "Diagnosis Path: x/y\nChannel Id: 7");
}

}  // namespace
}  // namespace skinui_test
