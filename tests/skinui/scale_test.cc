// Windows at display scale 2: the scale the toolkit picks from the desktop, the native
// window and its limits in device pixels, mouse positions mapped back to the controls, and
// text and the edit's caret set at device resolution rather than stretched.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <optional>

#include "scale_compare.h"
#include "skin_env.h"
#include "skinui/display_scale.h"
#include "skinui/edit.h"
#include "skinui/label.h"

namespace skinui_test {
namespace {

constexpr int kWaitMs = 5000;

TEST(DisplayScale, GdkScaleThenXftDpiThenOne) {
  struct Case {
    const char* gdk_scale;
    std::optional<std::string_view> resources;
    int scale;
    const char* source;
  } cases[] = {
      {"2", std::nullopt, 2, "GDK_SCALE"},
      {"1", "Xft.dpi:\t192\n", 1, "GDK_SCALE"},  // the explicit setting wins
      {"3", "Xft.dpi:\t96\n", 3, "GDK_SCALE"},
      {"7", std::nullopt, 4, "GDK_SCALE"},
      {"99999999999", std::nullopt, 4, "GDK_SCALE"},
      {"0", "Xft.dpi:\t192\n", 2, "Xft.dpi"},  // not a scale: the next source decides
      {"-2", std::nullopt, 1, "default"},
      {"1.5", std::nullopt, 1, "default"},
      {"2x", std::nullopt, 1, "default"},
      {"", "Xft.dpi: 288", 3, "Xft.dpi"},
      {nullptr, "Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", 2, "Xft.dpi"},  // 1.5 rounds up
      {nullptr, "Xft.dpi:\t120\n", 1, "Xft.dpi"},
      {nullptr, "Xft.dpi:\t191.5\n", 2, "Xft.dpi"},
      {nullptr, "Xft.dpi:\t40\n", 1, "Xft.dpi"},
      {nullptr, "Xft.dpi:\t960\n", 4, "Xft.dpi"},
      {nullptr, "Xft.dpi:\t-192\n", 1, "default"},
      {nullptr, "Xft.dpi:\tlarge\n", 1, "default"},
      {nullptr, "Xft.dpix:\t192\n*Xft.dpi2: 192\n", 1, "default"},
      {nullptr, "", 1, "default"},
      {nullptr, std::nullopt, 1, "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.gdk_scale ? c.gdk_scale : "(unset)") + " / " + std::string(c.resources.value_or("(none)")));
    skinui::ScaleChoice choice = skinui::ChooseDisplayScale(c.gdk_scale, c.resources);
    EXPECT_EQ(choice.scale, c.scale);
    EXPECT_EQ(choice.source, c.source);
  }
}

class ScaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(skinui::HasVideo()) << "expected a video driver (offscreen without a display)";
    skinui::PumpEvents();
  }
};

TEST_F(ScaleTest, TheNativeWindowAndItsLimitsAreInDevicePixels) {
  ScaleScope scale(2);
  TestWindow w("kelvan_install_ui.xml");
  ASSERT_TRUE(w.Create({.visible = true}));
  EXPECT_EQ(w.scale(), 2);
  SDL_Window* native = SdlWindowOf(w);
  ASSERT_NE(native, nullptr);
  struct Case {
    skinui::Size asked, logical, device;
  } cases[] = {
      {{664, 480}, {664, 480}, {1328, 960}},
      {{664, 580}, {664, 580}, {1328, 1160}},
      {{900, 900}, {664, 588}, {1328, 1176}},  // kept to the layout's maximum size
  };
  for (const Case& c : cases) {
    w.SetClientSize(c.asked.width, c.asked.height);
    EXPECT_EQ(w.client_size(), c.logical);
    int dw = 0, dh = 0;
    SDL_GetWindowSize(native, &dw, &dh);
    EXPECT_EQ((skinui::Size{dw, dh}), c.device);
    skinui::Canvas canvas = w.Render();
    EXPECT_EQ((skinui::Size{canvas.width(), canvas.height()}), c.device);
  }
  int mw = 0, mh = 0;
  SDL_GetWindowMaximumSize(native, &mw, &mh);
  EXPECT_EQ((skinui::Size{mw, mh}), (skinui::Size{1328, 1176}));
  // Layout and control positions stay logical.
  w.SetClientSize(664, 480);
  w.EnsureLayout();
  EXPECT_EQ(w.FindControl("main_card")->pos(), (skinui::Rect{0, 0, 664, 480}));
  const skinui::Rect screen = w.ScreenRect();
  EXPECT_EQ(screen.Width(), 664);
  EXPECT_EQ(screen.Height(), 480);
}

// The caption (the top 48 logical pixels of the main window) moves the window wherever no
// control takes the mouse, at every scale.
TEST_F(ScaleTest, TheCaptionIsWhereItIsDrawn) {
  for (int s : {1, 2}) {
    SCOPED_TRACE("scale " + std::to_string(s));
    ScaleScope scale(s);
    TestWindow w("kelvan_install_ui.xml");
    ASSERT_TRUE(w.Create({.headless = true}));
    w.EnsureLayout();
    auto [close_x, close_y] = Center(w.FindControl("close_btn"));
    struct Case {
      int x, y;  // device pixels
      bool moves;
    } cases[] = {
        {300 * s, 10 * s, true},
        {300 * s, 48 * s - 1, true},
        {300 * s, 48 * s, false},  // below the caption
        {close_x * s, close_y * s, false},
        {close_x * s + s - 1, close_y * s + s - 1, false},
        {664 * s - 1, 5 * s, true},
    };
    for (const Case& c : cases) EXPECT_EQ(w.StartsWindowMove(c.x, c.y), c.moves) << c.x << "," << c.y;
  }
}

// Every device pixel of a control's s×s blocks reaches that control; the pixel just past its
// edge does not.
TEST_F(ScaleTest, DevicePositionsReachTheControlsAtTheirLogicalPlaces) {
  const char* const kControls[] = {"close_btn", "confirm_btn", "cancel_btn", "feedback_label"};
  for (int s : {1, 2, 3}) {
    SCOPED_TRACE("scale " + std::to_string(s));
    ScaleScope scale(s);
    TestWindow w("kelvan_install_messagebox.xml");
    ASSERT_TRUE(w.Create({.visible = true}));
    w.EnsureLayout();
    for (const char* name : kControls) {
      SCOPED_TRACE(name);
      const skinui::Rect r = w.FindControl(name)->pos();
      auto [x, y] = Center(w.FindControl(name));
      // Centre, last device pixel of the centre block, last device pixel of the control.
      const std::pair<int, int> inside[] = {{x * s, y * s}, {x * s + s - 1, y * s + s - 1}, {r.right * s - 1, r.bottom * s - 1}};
      for (auto [dx, dy] : inside) {
        w.seen.clear();
        ASSERT_TRUE(w.PostDeviceClick(dx, dy));
        ASSERT_TRUE(skinui::RunUntil([&] { return !w.seen.empty(); }, kWaitMs)) << dx << "," << dy;
        EXPECT_EQ(w.seen[0].sender, name) << dx << "," << dy;
      }
      // Just past the right edge (each of these has no clickable neighbour there).
      w.seen.clear();
      ASSERT_TRUE(w.PostDeviceClick(r.right * s, y * s));
      ASSERT_TRUE(w.PostClick(1, 1));  // a click on nothing, to know the first was handled
      skinui::RunUntil([] { return false; }, 100);
      for (const Seen& seen : w.seen) EXPECT_NE(seen.sender, name) << "device x " << r.right * s;
    }
  }
}

// Text in the message box's content font, black on nothing, painted at the given scale.
skinui::Canvas PaintText(int s, const char* text) {
  ScaleScope scale(s);
  TestWindow w("kelvan_install_messagebox.xml");
  EXPECT_TRUE(w.Create({.headless = true}));
  auto* label = w.Find<skinui::Label>("content_label");
  label->SetText(text);
  label->SetTextColor(0xFF000000);
  w.EnsureLayout();
  skinui::Canvas canvas(w.client_size().width, w.client_size().height, s);
  label->Paint(canvas);
  return canvas;
}

struct Ink {
  int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;  // device pixels, inclusive
  long hard_steps = 0;  // neighbours in a row going between < 25% and > 75% ink in one pixel
};
Ink InkOf(const skinui::Canvas& c) {
  Ink ink;
  for (int y = 0; y < c.height(); ++y)
    for (int x = 0; x < c.width(); ++x) {
      const uint32_t a = c.pixels()[static_cast<size_t>(y) * c.width() + x] >> 24;
      if (a > 127) {
        ink.left = std::min(ink.left, x);
        ink.right = std::max(ink.right, x);
        ink.top = std::min(ink.top, y);
        ink.bottom = std::max(ink.bottom, y);
      }
      if (x + 1 < c.width()) {
        const uint32_t b = c.pixels()[static_cast<size_t>(y) * c.width() + x + 1] >> 24;
        if ((a < 64 && b > 191) || (a > 191 && b < 64)) ++ink.hard_steps;
      }
    }
  return ink;
}

TEST_F(ScaleTest, TextIsSetAtTheScaledSizeNotStretched) {
  const char* kText = "确定要退出安装MarovinZebmart程序吗？";
  const skinui::Canvas one = PaintText(1, kText);
  const skinui::Canvas two = PaintText(2, kText);
  // What stretching the small text would give.
  skinui::Image small{one.width(), one.height(), one.pixels()};
  skinui::Canvas stretched(one.width(), one.height(), 2);
  stretched.DrawImage(small, {0, 0, one.width(), one.height()});

  const Ink ink1 = InkOf(one), ink2 = InkOf(two), ink_stretched = InkOf(stretched);
  ASSERT_GT(ink1.right, ink1.left) << "no text drawn";
  // Same place and extent, twice as large (a glyph edge may land a device pixel or two off).
  EXPECT_NEAR(ink2.left, 2 * ink1.left, 3);
  EXPECT_NEAR(ink2.right, 2 * ink1.right + 1, 4);
  EXPECT_NEAR(ink2.top, 2 * ink1.top, 3);
  EXPECT_NEAR(ink2.bottom, 2 * ink1.bottom + 1, 4);
  // Sharp: many more edges go from background to full ink within one device pixel.
  // Sharp: edges go from background to full ink within one device pixel about as often per
  // row as at 1x (stretching the small text halves every such step, leaving almost none).
  EXPECT_GE(ink2.hard_steps, ink1.hard_steps * 3 / 2) << "1x: " << ink1.hard_steps << ", 2x: " << ink2.hard_steps;
  EXPECT_LT(ink_stretched.hard_steps, ink1.hard_steps / 4) << "the measure tells stretched text apart";
  // Not the small text with its pixels doubled: inside the ink, many 2×2 blocks are uneven.
  long blocks = 0, uneven = 0;
  for (int y = ink2.top & ~1; y + 1 <= ink2.bottom; y += 2)
    for (int x = ink2.left & ~1; x + 1 <= ink2.right; x += 2) {
      uint32_t lo = 255, hi = 0;
      for (int d = 0; d < 4; ++d) {
        const uint32_t a = two.pixels()[static_cast<size_t>(y + d / 2) * two.width() + x + d % 2] >> 24;
        lo = std::min(lo, a);
        hi = std::max(hi, a);
      }
      if (hi == 0) continue;
      ++blocks;
      if (hi - lo > 64) ++uneven;
    }
  EXPECT_GT(uneven, blocks / 5) << uneven << " of " << blocks << " inked blocks are uneven";
  std::printf("hard steps 1x %ld, 2x %ld, stretched %ld; uneven blocks %ld of %ld\n", ink1.hard_steps, ink2.hard_steps,
              ink_stretched.hard_steps, uneven, blocks);
  const ScaleComparison cmp = CompareWithScaleOne(two, one);
  EXPECT_TRUE(cmp.same_geometry);
  EXPECT_LT(cmp.mean_difference, 2.0) << cmp.Describe();
}

// The caret sits where the text ends, in the same device pixels, one logical pixel wide.
struct Caret {
  int left = -1, right = -1;  // columns of the caret (inclusive)
  int text_right = -1;        // last column of the text's ink before it
};
Caret PaintCaret(int s, const char* text) {
  ScaleScope scale(s);
  TestWindow w("kelvan_install_ui.xml");
  EXPECT_TRUE(w.Create({.headless = true}));
  w.FindControl("install_start_card")->SetVisible(false);
  w.FindControl("custom_install_card")->SetVisible(true);
  auto* edit = w.Find<skinui::Edit>("install_path_edit");
  edit->SetEnabled(true);
  edit->SetBkImage("");
  edit->SetNativeBkColor(0);
  edit->SetText(text);
  edit->OnFocus(true);
  w.EnsureLayout();
  skinui::Canvas c(w.client_size().width, w.client_size().height, s);
  edit->Paint(c);
  // The caret is the rightmost inked column run; the text ends at the inked column before it.
  auto inked = [&](int x) {
    for (int y = 0; y < c.height(); ++y)
      if ((c.pixels()[static_cast<size_t>(y) * c.width() + x] >> 24) > 127) return true;
    return false;
  };
  Caret caret;
  int x = c.width() - 1;
  while (x >= 0 && !inked(x)) --x;
  caret.right = x;
  while (x >= 0 && inked(x)) --x;
  caret.left = x + 1;
  while (x >= 0 && !inked(x)) --x;
  caret.text_right = x;
  return caret;
}

TEST_F(ScaleTest, TheEditCaretStaysAtTheEndOfItsTextAtScaleTwo) {
  for (const char* text : {"/opt/Marovin/Kelvane", "D:\\游戏\\Kelvane"}) {
    SCOPED_TRACE(text);
    const Caret one = PaintCaret(1, text), two = PaintCaret(2, text);
    ASSERT_GT(one.text_right, 0);
    EXPECT_EQ(one.right - one.left + 1, 1);
    EXPECT_EQ(two.right - two.left + 1, 2) << "one logical pixel wide";
    EXPECT_NEAR(two.left, 2 * one.left, 2);
    // The gap between the last glyph and the caret scales with the text.
    EXPECT_GT(two.left, two.text_right) << "the caret does not run into the text";
    EXPECT_NEAR(two.left - two.text_right, 2 * (one.left - one.text_right), 3);
  }
}

}  // namespace
}  // namespace skinui_test
