// Renderings of the windows compared with reviewed reference pictures in reference/.
// Run with KELVANE_UPDATE_SKIN_REFERENCES=1 to write new references (then look at them).
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "scale_compare.h"
#include "skin_env.h"
#include "skinui/button.h"
#include "skinui/container.h"
#include "skinui/edit.h"
#include "skinui/image.h"
#include "skinui/option.h"
#include "skinui/progress.h"
#include "skinui/skin.h"

namespace skinui_test {
namespace {

struct Scene {
  const char* name;  // reference file stem
  const char* layout;
  std::function<void(TestWindow&)> prepare;
};

void PrintTo(const Scene& s, std::ostream* os) { *os << s.name; }

void Installing(TestWindow& w) {
  w.FindControl("main_display_card")->SetVisible(false);
  w.FindControl("install_start_card")->SetVisible(false);
  w.FindControl("installing_display_card")->SetVisible(true);
  w.FindControl("installing_card")->SetVisible(true);
  w.FindControl("display_card")->SetBkImage("img/carousel_1.png");
  w.FindControl("carousel_0_btn")->SetBkImage("img/carousel_disable_btn.png");
  w.FindControl("carousel_1_btn")->SetBkImage("img/carousel_enable_btn.png");
  w.FindControl("title_tag_label")->SetVisible(false);
  w.FindControl("mini_btn")->SetPadding({498, 16, 0, 0});
  w.Find<skinui::Label>("installing_precent_label")->SetText("42.50% 正在下载Zebmart组件，请稍候...");
  w.Find<skinui::Label>("feedback_label")->SetText("加群反馈：726391054");
  w.Find<skinui::Progress>("installing_progress")->SetValue(42);
}

void CustomInstall(TestWindow& w) {
  w.SetClientSize(664, 580);
  w.FindControl("main_card")->SetBkImage("img/bkg_custom_install.png");
  w.Find<skinui::Button>("expand_btn")->SetStateImages("img/expand_up_btn_normal.png", "img/expand_up_btn_hover.png",
                                                        "img/expand_up_btn_hover.png");
  w.FindControl("custom_install_card")->SetVisible(true);
  w.FindControl("title_tag_label")->SetVisible(false);
  w.FindControl("mini_btn")->SetPadding({498, 16, 0, 0});
  w.FindControl("main_logo_tag_label")->SetVisible(false);
  w.Find<skinui::Option>("authorize_option")->Select(true, false);
  auto* install = w.Find<skinui::Button>("install_btn");
  install->SetEnabled(true);
  install->SetTextColor(0xFFFFFFFF);
  install->SetStateImages("img/main_btn_normal.png", "img/main_btn_hover.png", "img/main_btn_hover.png");
  w.Find<skinui::Edit>("install_path_edit")->SetText("/opt/Marovin/Kelvane");
}

void QuitBox(TestWindow& w) {
  w.Find<skinui::Label>("title_label")->SetText("退出安装");
  w.Find<skinui::Label>("content_label")->SetText("确定要退出安装MarovinZebmart程序吗？");
  w.Find<skinui::Label>("confirm_btn")->SetText("退出");
  w.Find<skinui::Label>("cancel_btn")->SetText("取消");
  w.Find<skinui::Label>("feedback_label")->SetText("加群反馈：726391054");
}

const Scene kScenes[] = {
    {"kelvan_install_ui", "kelvan_install_ui.xml", nullptr},
    {"kelvan_install_sdk_ui", "kelvan_install_sdk_ui.xml", nullptr},
    {"kelvan_install_messagebox", "kelvan_install_messagebox.xml", nullptr},
    {"kelvan_install_feedback_box", "kelvan_install_feedback_box.xml", nullptr},
    {"main_installing", "kelvan_install_ui.xml", Installing},
    {"main_custom_install", "kelvan_install_ui.xml", CustomInstall},
    {"messagebox_quit", "kelvan_install_messagebox.xml", QuitBox},
};

class Rendering : public ::testing::TestWithParam<Scene> {};

TEST_P(Rendering, MatchesTheReviewedReference) {
  const Scene& scene = GetParam();
  TestWindow w(scene.layout);
  ASSERT_TRUE(w.Create({.headless = true}));
  if (scene.prepare) scene.prepare(w);
  skinui::Canvas canvas = w.Render();
  const std::string ref_path = std::string(KV_SKINUI_REFERENCE_DIR) + "/" + scene.name + ".png";
  if (const char* update = std::getenv("KELVANE_UPDATE_SKIN_REFERENCES"); update && std::string(update) == "1") {
    ASSERT_TRUE(canvas.SavePng(ref_path));
    GTEST_SKIP() << "reference written: " << ref_path;
  }
  skinui::ImagePtr ref = skinui::LoadImageFile(ref_path);
  ASSERT_NE(ref, nullptr) << "missing reference " << ref_path;
  ASSERT_EQ(ref->width, canvas.width());
  ASSERT_EQ(ref->height, canvas.height());
  // Small tolerance: a differing pixel has a channel off by more than 24; at most 0.3% may
  // differ and the mean difference per channel stays below 0.5.
  long differing = 0;
  double total = 0;
  for (size_t i = 0; i < ref->pixels.size(); ++i) {
    uint32_t a = ref->pixels[i], b = canvas.pixels()[i];
    int worst = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      int d = std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF));
      worst = std::max(worst, d);
      total += d;
    }
    if (worst > 24) ++differing;
  }
  const double n = static_cast<double>(ref->pixels.size());
  EXPECT_LE(differing, static_cast<long>(n * 0.003)) << "pixels that differ";
  EXPECT_LT(total / (n * 4), 0.5) << "mean channel difference";
  if (HasFailure()) canvas.SavePng(::testing::TempDir() + scene.name + "_actual.png");
}

// Every text of the window made empty, leaving only its pictures and shapes.
void ClearTexts(skinui::Control* c) {
  if (auto* label = dynamic_cast<skinui::Label*>(c)) label->SetText("");
  if (auto* container = dynamic_cast<skinui::Container*>(c))
    for (size_t i = 0; i < container->count(); ++i) ClearTexts(container->child(i));
}

// At scale 2 the window is the reviewed one twice as large: reduced 2:1 it is the scale-1
// picture. Without text hardly a pixel differs by more than a quarter of a channel's range
// (pictures are stretched from their 1x pixels, shapes and masks are drawn at device
// resolution); the mean difference of about 2 levels is the stretching's rounding, which
// loses up to a level per interpolation step. With text more differs, since text is set anew
// at the larger size and its anti-aliased edges fall differently; a misplaced or wrongly
// wrapped line differs far more.
TEST_P(Rendering, AtScaleTwoItIsTheSameWindowTwiceAsLarge) {
  const Scene& scene = GetParam();
  auto render = [&](int s, bool texts) {
    ScaleScope scale(s);
    TestWindow w(scene.layout);
    EXPECT_TRUE(w.Create({.headless = true}));
    EXPECT_EQ(w.scale(), s);
    if (scene.prepare) scene.prepare(w);
    if (!texts) ClearTexts(w.root());
    return w.Render();
  };
  for (bool texts : {false, true}) {
    SCOPED_TRACE(texts ? "with texts" : "without texts");
    const skinui::Canvas one = render(1, texts), two = render(2, texts);
    const ScaleComparison cmp = CompareWithScaleOne(two, one);
    EXPECT_TRUE(cmp.same_geometry) << two.width() << "x" << two.height();
    EXPECT_LT(cmp.mean_difference, texts ? 4.5 : 2.5) << cmp.Describe();
    EXPECT_LT(cmp.differing_share, texts ? 0.03 : 0.0005) << cmp.Describe();
    std::printf("%s at 2x %s: %s\n", scene.name, texts ? "with texts" : "without texts", cmp.Describe().c_str());
    if (HasFailure()) two.SavePng(::testing::TempDir() + scene.name + "_2x.png");
  }
}

INSTANTIATE_TEST_SUITE_P(Skin, Rendering, ::testing::ValuesIn(kScenes), [](const auto& info) { return std::string(info.param.name); });

// Decoded pictures and rendered text both come to the canvas through ImageFromSurface: any
// pixel format in, premultiplied ARGB out, bounded where the caller asks.
TEST(Rendering, SurfacesOfAnyFormatBecomePremultipliedImages) {
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, 2, 1, 32, SDL_PIXELFORMAT_ABGR8888);
  ASSERT_NE(s, nullptr);
  auto* px = static_cast<uint32_t*>(s->pixels);
  px[0] = SDL_MapRGBA(s->format, 255, 0, 0, 255);      // opaque red
  px[1] = SDL_MapRGBA(s->format, 255, 255, 255, 128);  // half-transparent white
  skinui::ImagePtr img = skinui::ImageFromSurface(s);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->width, 2);
  EXPECT_EQ(img->height, 1);
  EXPECT_EQ(img->At(0, 0), 0xFFFF0000u);
  EXPECT_EQ(img->At(1, 0), 0x80808080u);
  EXPECT_NE(skinui::ImageFromSurface(s, 2), nullptr);
  EXPECT_EQ(skinui::ImageFromSurface(s, 1), nullptr) << "wider than the bound";
  SDL_FreeSurface(s);
  EXPECT_EQ(skinui::ImageFromSurface(nullptr), nullptr);
}

TEST(Rendering, AControlWhosePictureIsMissingDrawsOnlyItsText) {
  auto paint = [](const char* image) {
    skinui::Button b;
    b.SetText("立即安装");
    b.SetTextColor(0xFF262626);
    b.SetStateImages(image, image, image);
    b.Layout({0, 0, 148, 42});
    skinui::Canvas c(148, 42);
    b.Paint(c);
    return c.pixels();
  };
  ASSERT_EQ(skinui::Skin::Current().LoadImage("img/no_such_picture.png"), nullptr);
  auto with_missing = paint("img/no_such_picture.png");
  auto without = paint("");
  EXPECT_EQ(with_missing, without);
  size_t inked = std::count_if(without.begin(), without.end(), [](uint32_t p) { return (p >> 24) != 0; });
  EXPECT_GT(inked, 100u) << "the text was drawn";
  EXPECT_NE(paint("img/main_btn_normal.png"), without) << "a picture that exists is drawn";
}

}  // namespace
}  // namespace skinui_test
