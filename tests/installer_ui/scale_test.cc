// The installer's four windows at display scale 2: each is its scale-1 self twice as large
// (reduced 2:1 it matches within the difference that text set at the larger size makes), and
// a click where the desktop reports it, in device pixels, works on the control a person sees
// there.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <tuple>

#include "installer/ui/install_window.h"
#include "installer/ui/message_box.h"
#include "installer/ui/sdk_window.h"
#include "installer_ui/window_fixture.h"
#include "skinui/scale_compare.h"

namespace installer_ui_test {
namespace {
using namespace std::chrono_literals;
using skinui_test::CompareWithScaleOne;
using skinui_test::ScaleScope;

// Opens each of the four windows twice, once under a scale-1 scope and once under a scale-2 scope.
// It renders both, compares the scale-2 canvas with the scale-1 one, and then posts a device-pixel
// click at a control's centre to check that only the scale-2 window reacts. Subject bundles how a
// window is opened with the control to click and the test for that click's effect. A second test
// follows the main window's native size in device pixels as the expand button switches cards.
const installer::FeedbackSettings kGroup{"880011", "https://kivo.example/join/group-880011"};

// One of the windows, opened the way the installer opens it, and what a click on `control`
// must have done to it.
struct Subject {
  const char* name;
  // open receives the fixture and the services; only the two main windows use the services, and
  // the boxes ignore both.
  std::function<std::shared_ptr<skinui::SkinWindow>(WindowTest&, const installer::WindowServices&)> open;
  const char* control;
  // clicked inspects window state, so the same check can also show that the scale-1 window was
  // left alone.
  std::function<bool(skinui::SkinWindow&)> clicked;
};

// Gives each parameter a readable name in gtest output.
void PrintTo(const Subject& s, std::ostream* os) { *os << s.name; }

bool Selected(skinui::SkinWindow& w, const char* option) { return w.Find<skinui::Option>(option)->selected(); }

const Subject kSubjects[] = {
    {"InstallWindow",
     [](WindowTest&, const installer::WindowServices& services) {
       auto w = std::make_shared<installer::InstallWindow>(services);
       EXPECT_TRUE(w->Open());
       return std::static_pointer_cast<skinui::SkinWindow>(w);
     },
     "authorize_option",
     [](skinui::SkinWindow& w) { return Selected(w, "authorize_option") && w.FindControl("install_btn")->enabled(); }},
    {"SdkWindow",
     [](WindowTest&, const installer::WindowServices& services) {
       // These global settings are set before the window is built, so it opens as in an SDK run.
       installer::Config().install_ui = 1;
       installer::Config().app_id = "com.example.game";
       // Stub sources that return no app detail and an empty HTTP response.
       installer::SdkAppSource apps{.fetch_detail = [](const std::string&) { return std::optional<data::AppDetail>(); },
                                    .download = [](const std::string&, const std::filesystem::path&) { return net::HttpResponse{}; }};
       auto w = std::make_shared<installer::SdkWindow>(services, apps);
       EXPECT_TRUE(w->Open());
       return std::static_pointer_cast<skinui::SkinWindow>(w);
     },
     "authorize_option",
     [](skinui::SkinWindow& w) { return Selected(w, "authorize_option") && w.FindControl("install_btn")->enabled(); }},
    {"TinyMessageBox",
     [](WindowTest&, const installer::WindowServices&) {
       auto w = std::make_shared<installer::TinyMessageBox>("quit_install_card", "installing_card");
       EXPECT_TRUE(w->Open(nullptr, "退出安装", "确定要退出安装MarovinZebmart程序吗？", kGroup, "退出", "取消"));
       return std::static_pointer_cast<skinui::SkinWindow>(w);
     },
     "cancel_btn",
     [](skinui::SkinWindow& w) { return w.closed() && w.close_code() == installer::kDialogCancel; }},
    {"FeedbackTipBox",
     [](WindowTest&, const installer::WindowServices&) {
       auto w = std::make_shared<installer::FeedbackTipBox>("installing_card");
       EXPECT_TRUE(w->Open(nullptr, kGroup));
       return std::static_pointer_cast<skinui::SkinWindow>(w);
     },
     "diagnosis_option",
     [](skinui::SkinWindow& w) { return !Selected(w, "diagnosis_option"); }},
};

class ScaledWindow : public WindowTest, public ::testing::WithParamInterface<Subject> {};

TEST_P(ScaledWindow, IsItsScaleOneSelfTwiceAsLargeAndTakesClicksInDevicePixels) {
  const Subject& subject = GetParam();
  std::shared_ptr<skinui::SkinWindow> one, two;
  {
    // Each window is opened inside its own ScaleScope; the check on two->scale() below requires
    // the scale-2 window to keep its scale after its scope ends.
    ScaleScope scale(1);
    one = subject.open(*this, FakeServices());
  }
  {
    ScaleScope scale(2);
    two = subject.open(*this, FakeServices());
  }
  ASSERT_EQ(two->scale(), 2);
  EXPECT_EQ(two->client_size(), one->client_size()) << "sizes stay logical";
  one->Show(true);
  two->Show(true);
  skinui::PumpEvents();
  const skinui::Canvas c1 = one->Render(), c2 = two->Render();
  const auto cmp = CompareWithScaleOne(c2, c1);
  EXPECT_TRUE(cmp.same_geometry) << c2.width() << "x" << c2.height();
  // The limits of 4.5 mean difference and 3% of pixels differing allow for text drawn at the
  // larger size.
  EXPECT_LT(cmp.mean_difference, 4.5) << cmp.Describe();
  EXPECT_LT(cmp.differing_share, 0.03) << cmp.Describe();
  std::printf("%s at 2x: %s\n", subject.name, cmp.Describe().c_str());
  // Only on failure is the scale-2 canvas saved, in the test temp directory.
  if (HasFailure()) c2.SavePng(::testing::TempDir() + subject.name + "_2x.png");

  // The control's logical centre, where the desktop reports it at scale 2.
  const skinui::Rect r = two->FindControl(subject.control)->pos();
  EXPECT_EQ(r, one->FindControl(subject.control)->pos()) << "the same logical place at both scales";
  // left + right is twice the logical centre, which is the device pixel at scale 2: a control from
  // 100 to 160 has its centre at 130 and is clicked at 260.
  ASSERT_TRUE(two->PostDeviceClick(r.left + r.right, r.top + r.bottom));
  EXPECT_TRUE(PumpUntil([&] { return subject.clicked(*two); }, 2s)) << subject.control;
  // The scale-1 window got no click, so its state must still fail the check.
  EXPECT_FALSE(subject.clicked(*one)) << "the other window saw nothing";
  // The click may already have closed a window, as it does the message box; any window still open
  // is closed here.
  for (auto* w : {one.get(), two.get()})
    if (!w->closed()) w->Close(installer::kDialogClosed);
  // A short pump lets the close requests be handled before the windows are released.
  PumpFor(50ms);
}

// The custom install card grows the main window to 664×580 logical pixels, 1328×1160 on the
// screen at scale 2, and the start card takes it back.
TEST_F(WindowTest, TheCustomCardResizesTheMainWindowInDevicePixelsAtScaleTwo) {
  ScaleScope scale(2);
  auto w = std::make_shared<installer::InstallWindow>(FakeServices());
  ASSERT_TRUE(w->Open());
  w->Show(true);
  PumpFor(50ms);
  SDL_Window* native = skinui_test::SdlWindowOf(*w);
  ASSERT_NE(native, nullptr);
  auto device_size = [&] {
    int width = 0, height = 0;
    SDL_GetWindowSize(native, &width, &height);
    return skinui::Size{width, height};
  };
  // At open, the start card's 664×480 logical size doubles to 1328×960 device pixels.
  EXPECT_EQ(device_size(), (skinui::Size{1328, 960}));
  // The same expand button leads to the custom card on the first click and back to the start card
  // on the second.
  for (auto [card, logical, device] : {std::tuple{installer::kCardCustom, skinui::Size{664, 580}, skinui::Size{1328, 1160}},
                                       std::tuple{installer::kCardStart, skinui::Size{664, 480}, skinui::Size{1328, 960}}}) {
    SCOPED_TRACE(card);
    w->EnsureLayout();
    const skinui::Rect r = w->FindControl("expand_btn")->pos();
    ASSERT_TRUE(w->PostDeviceClick(r.left + r.right, r.top + r.bottom));
    ASSERT_TRUE(PumpUntil([&] { return w->current_card() == card; }));
    EXPECT_EQ(w->client_size(), logical);
    EXPECT_EQ(device_size(), device);
    const skinui::Canvas c = w->Render();
    // Render returns a canvas at device resolution, so its size must match the native window's.
    EXPECT_EQ((skinui::Size{c.width(), c.height()}), device);
  }
  w->Close(0);
  PumpFor(50ms);
}

// Each instantiation is named after its Subject's name.
INSTANTIATE_TEST_SUITE_P(Installer, ScaledWindow, ::testing::ValuesIn(kSubjects),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace installer_ui_test
