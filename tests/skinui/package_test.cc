// The skin package as the installer carries it: every layout loads, every control the
// window code looks up exists with its type and first state, and every picture has its size.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <set>
#include <string>

#include "skin_env.h"
#include "skinui/button.h"
#include "skinui/container.h"
#include "skinui/edit.h"
#include "skinui/option.h"
#include "skinui/progress.h"
#include "skinui/skin.h"

namespace skinui_test {
namespace {

using skinui::ControlKind;
using K = ControlKind;

// Marks an Expect whose selected state is not compared; 0 and 1 mean expected unselected and
// selected.
constexpr int kNo = -1;  // selection not checked

struct Expect {
  const char* name;
  ControlKind kind;
  bool visible;
  bool enabled;
  int selected;      // options only
  // An empty string is still compared and means the text must be empty; only nullptr skips the
  // text check.
  const char* text;  // nullptr: not checked
};

const char* const kMain = "kelvan_install_ui.xml";
const char* const kSdk = "kelvan_install_sdk_ui.xml";
const char* const kBox = "kelvan_install_messagebox.xml";
const char* const kFeedback = "kelvan_install_feedback_box.xml";

// Built once on first call and kept for the whole run; each key is a layout file, and each entry
// lists the controls the window code looks up in it.
const std::map<std::string, std::vector<Expect>>& Expectations() {
  static const std::map<std::string, std::vector<Expect>> table = {
      {kMain,
       {
           {"main_card", K::kContainer, true, true, kNo, nullptr},
           {"display_card", K::kContainer, true, true, kNo, nullptr},
           {"title_bar", K::kContainer, true, true, kNo, nullptr},
           {"title_tag_label", K::kLabel, true, true, kNo, nullptr},
           {"mini_btn", K::kButton, true, true, kNo, nullptr},
           {"close_btn", K::kButton, true, true, kNo, nullptr},
           {"main_display_card", K::kContainer, true, true, kNo, nullptr},
           {"main_logo_card", K::kContainer, true, true, kNo, nullptr},
           {"main_logo_tag_label", K::kLabel, true, true, kNo, nullptr},
           {"app_logo_card", K::kContainer, false, true, kNo, nullptr},
           {"app_install_name_label", K::kLabel, true, true, kNo, "MarovinZebmart"},
           {"app_install_tips_label", K::kLabel, true, true, kNo, "安装MarovinZebmart，在电脑端使用Zebmart"},
           {"install_btn", K::kButton, true, false, kNo, "立即安装"},
           {"complete_btn", K::kButton, false, true, kNo, "安装完成"},
           {"installing_display_card", K::kContainer, false, true, kNo, nullptr},
           {"carousel_card", K::kContainer, true, true, kNo, nullptr},
           {"carousel_0_btn", K::kButton, true, true, kNo, nullptr},
           {"carousel_1_btn", K::kButton, true, true, kNo, nullptr},
           {"carousel_2_btn", K::kButton, true, true, kNo, nullptr},
           {"carousel_3_btn", K::kButton, true, true, kNo, nullptr},
           {"install_start_card", K::kContainer, true, true, kNo, nullptr},
           {"authorize_option", K::kOption, true, true, 0, nullptr},
           {"agreement_label", K::kButton, true, true, kNo, "用户协议"},
           {"policy_label", K::kButton, true, true, kNo, "隐私条款"},
           {"expand_btn", K::kButton, true, true, kNo, nullptr},
           {"expand_label", K::kButton, true, true, kNo, "自定义安装"},
           {"custom_install_card", K::kContainer, false, true, kNo, nullptr},
           {"install_path_edit", K::kEdit, true, false, kNo, ""},
           {"browse_btn", K::kButton, true, true, kNo, "浏览"},
           {"start_menu_option", K::kOption, true, true, 1, nullptr},
           {"desktop_link_option", K::kOption, true, true, 1, nullptr},
           {"auto_start_option", K::kOption, true, true, 1, nullptr},
           {"installing_card", K::kContainer, false, true, kNo, nullptr},
           {"installing_precent_label", K::kLabel, true, true, kNo, "0.00% 正在下载，请稍候..."},
           {"feedback_icon", K::kButton, true, true, kNo, nullptr},
           {"feedback_label", K::kButton, true, true, kNo, "加群反馈：{}"},
           {"installing_progress", K::kProgress, true, true, kNo, nullptr},
           {"installing_brand_hint", K::kLabel, true, true, kNo, "Marovin移动应用引擎｜Powered by Marovin Bridge Runtime"},
           {"install_complete_card", K::kContainer, false, true, kNo, nullptr},
       }},
      {kSdk,
       {
           {"main_card", K::kContainer, true, true, kNo, nullptr},
           {"close_btn", K::kButton, true, true, kNo, nullptr},
           {"title_label", K::kLabel, true, true, kNo, ""},
           {"content_label", K::kLabel, true, true, kNo, ""},
           {"app_label", K::kLabel, true, true, kNo, nullptr},
           {"app_name_label", K::kLabel, true, true, kNo, ""},
           {"install_start_card", K::kContainer, true, true, kNo, nullptr},
           {"authorize_option", K::kOption, true, true, 0, nullptr},
           {"agreement_label", K::kButton, true, true, kNo, "用户协议"},
           {"policy_label", K::kButton, true, true, kNo, "隐私条款"},
           {"cancel_btn", K::kButton, true, true, kNo, "取消"},
           {"install_btn", K::kButton, true, false, kNo, "安装"},
           {"installing_card", K::kContainer, false, true, kNo, nullptr},
           {"installing_precent_label", K::kLabel, true, true, kNo, "0.00% 正在下载，请稍候..."},
           {"installing_progress", K::kProgress, true, true, kNo, nullptr},
       }},
      {kBox,
       {
           {"close_btn", K::kButton, true, true, kNo, nullptr},
           {"title_label", K::kLabel, true, true, kNo, ""},
           {"content_label", K::kLabel, true, true, kNo, ""},
           {"feedback_icon", K::kButton, true, true, kNo, nullptr},
           {"feedback_label", K::kButton, true, true, kNo, "加群反馈：{}"},
           {"confirm_btn", K::kButton, true, true, kNo, ""},
           {"cancel_btn", K::kButton, true, true, kNo, ""},
       }},
      {kFeedback,
       {
           {"close_btn", K::kButton, true, true, kNo, nullptr},
           {"title_label", K::kLabel, true, true, kNo, "问题反馈或建议"},
           {"content_label", K::kLabel, true, true, kNo, "若您在使用过程中遇到问题，请加入官方KIVO群：{}，工作人员将会为您解决问题。"},
           {"diagnosis_option", K::kOption, true, true, 1, nullptr},
           {"diagnosis_label", K::kButton, true, true, kNo, "复制诊断信息到剪切板"},
           {"joinkivo_btn", K::kButton, true, true, kNo, "加群反馈"},
           {"forum_btn", K::kButton, true, true, kNo, "去论坛反馈"},
       }},
  };
  return table;
}

class LayoutControls : public ::testing::TestWithParam<std::string> {};

// The window is created headless from the parameter's layout, so these checks need no display.
TEST_P(LayoutControls, EveryNamedControlExistsWithItsTypeAndFirstState) {
  TestWindow w(GetParam());
  ASSERT_TRUE(w.Create({.headless = true}));
  for (const Expect& e : Expectations().at(GetParam())) {
    SCOPED_TRACE(e.name);
    skinui::Control* c = w.FindControl(e.name);
    ASSERT_NE(c, nullptr);
    // The kinds are compared as names so that a mismatch prints readable kinds instead of enum
    // numbers.
    EXPECT_EQ(skinui::KindName(c->kind()), skinui::KindName(e.kind));
    EXPECT_EQ(c->visible(), e.visible);
    EXPECT_EQ(c->enabled(), e.enabled);
    // The typed Option lookup must also succeed, which checks that a control reported as kOption
    // really is an Option.
    if (e.selected != kNo) {
      auto* o = w.Find<skinui::Option>(e.name);
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(o->selected(), e.selected == 1);
    }
    // The text is read through a Label lookup, and the table expects text on buttons and edits
    // too, so the Label lookup must accept those kinds as well.
    if (e.text) {
      auto* l = w.Find<skinui::Label>(e.name);
      ASSERT_NE(l, nullptr);
      EXPECT_EQ(l->text(), e.text);
    }
  }
  // The typed lookup refuses a control of another type.
  EXPECT_EQ(w.Find<skinui::Progress>("close_btn"), nullptr);
  EXPECT_EQ(w.Find<skinui::Button>("no_such_control"), nullptr);
}

// Runs the control check once for each of the four layouts.
INSTANTIATE_TEST_SUITE_P(SkinPackage, LayoutControls, ::testing::Values(kMain, kSdk, kBox, kFeedback),
                         [](const auto& info) {
                           std::string n = info.param;
                           // Keeps only the part before the first dot, so kMain's test is named
                           // kelvan_install_ui; gtest parameter names may not contain dots.
                           return n.substr(0, n.find('.'));
                         });

TEST(SkinPackage, WindowGeometryAndPlacesFollowTheLayouts) {
  struct Case {
    const char* layout;
    skinui::Size size;
    skinui::Size max_size;
    const char* control;
    skinui::Rect pos;
  };
  // For the two dialog layouts the window is expected to report a maximum size of {0, 0}.
  const Case cases[] = {
      {kMain, {664, 480}, {664, 588}, "close_btn", {634, 16, 650, 32}},
      {kMain, {664, 480}, {664, 588}, "mini_btn", {602, 16, 618, 32}},
      {kMain, {664, 480}, {664, 588}, "install_btn", {258, 284, 406, 326}},
      {kMain, {664, 480}, {664, 588}, "authorize_option", {32, 430, 48, 446}},
      {kSdk, {606, 412}, {606, 412}, "app_label", {251, 156, 355, 260}},
      {kSdk, {606, 412}, {606, 412}, "install_btn", {421, 324, 557, 372}},
      {kBox, {464, 220}, {0, 0}, "confirm_btn", {216, 164, 328, 204}},
      {kBox, {464, 220}, {0, 0}, "cancel_btn", {336, 164, 448, 204}},
      {kFeedback, {474, 220}, {0, 0}, "forum_btn", {340, 164, 452, 204}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.control);
    TestWindow w(c.layout);
    ASSERT_TRUE(w.Create({.headless = true}));
    EXPECT_EQ(w.client_size(), c.size);
    EXPECT_EQ(w.attributes().max_size, c.max_size);
    // Control positions are only set by layout, so pos() is read after EnsureLayout.
    w.EnsureLayout();
    EXPECT_EQ(w.FindControl(c.control)->pos(), c.pos);
  }
}

// Pictures of the package with their sizes; every one is a 32-bit RGBA PNG.
struct Picture {
  const char* name;
  int width, height;
};
// Every member the package should hold under img/; the names must match the layouts' image
// attributes, and the count is reused to reject extra members.
const Picture kPictures[] = {
    {"bkg_main", 664, 480}, {"bkg_custom_install", 664, 596}, {"bkg_sdk_main", 606, 412}, {"bkg_message", 464, 220},
    {"carousel_0", 664, 355}, {"carousel_1", 664, 355}, {"carousel_2", 664, 355}, {"carousel_3", 664, 355},
    {"carousel_enable_btn", 12, 12}, {"carousel_disable_btn", 12, 12}, {"app_logo", 104, 104}, {"sdk_zeb", 104, 104},
    {"zeb_title", 88, 16}, {"main_app_btn_normal", 148, 42}, {"main_app_btn_hover", 148, 42},
    {"main_app_btn_disable", 148, 42}, {"minimum_btn_normal", 16, 16}, {"minimum_btn_hover", 16, 16},
    {"close_btn_normal", 16, 16}, {"close_btn_hover", 16, 16}, {"expand_down_btn_normal", 16, 16},
    {"expand_down_btn_hover", 16, 16}, {"expand_up_btn_normal", 16, 16}, {"expand_up_btn_hover", 16, 16},
    {"normal_opt", 16, 16}, {"select_opt", 16, 16}, {"custom_install_edit", 614, 32}, {"browse_btn_normal", 72, 28},
    {"browse_btn_hover", 72, 28}, {"process_normal", 614, 4}, {"process_light", 614, 4}, {"feedback_icon", 17, 17},
    {"confirm_btn_normal", 112, 40}, {"confirm_btn_hover", 112, 40}, {"cancel_btn_normal", 112, 40},
    {"cancel_btn_hover", 112, 40}, {"sdk_confirm_btn_normal", 136, 48}, {"sdk_confirm_btn_hover", 136, 48},
    {"sdk_confirm_btn_disable", 136, 48}, {"sdk_cancel_btn_normal", 136, 48}, {"sdk_cancel_btn_hover", 136, 48},
    {"arrow", 39, 28},
    // Carried as well, so that the product logo and the main button show.
    {"zeb", 120, 160}, {"main_btn_normal", 148, 42}, {"main_btn_hover", 148, 42}, {"main_btn_disable", 148, 42},
};

TEST(SkinPackage, CarriesEveryPictureAtItsSizeAsRgbaPng) {
  auto& skin = skinui::Skin::Current();
  for (const Picture& p : kPictures) {
    std::string name = std::string("img/") + p.name + ".png";
    SCOPED_TRACE(name);
    auto bytes = skin.ReadMember(name);
    ASSERT_TRUE(bytes.has_value());
    // A PNG's bit depth and colour type sit at bytes 24 and 25 (8-byte signature, IHDR length and
    // type, then 4-byte width and height), so at least 27 bytes are needed to read both.
    ASSERT_GT(bytes->size(), 26u);
    EXPECT_EQ((*bytes)[24], 8) << "bit depth";
    // Colour type 6 with 8 bits per channel is 32-bit RGBA; a palette or RGB PNG of the right size
    // fails here.
    EXPECT_EQ((*bytes)[25], 6) << "colour type RGBA";
    // Decoding must also succeed, and the decoded size is compared with the table rather than
    // trusting the header.
    auto img = skinui::DecodeImage(*bytes);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->width, p.width);
    EXPECT_EQ(img->height, p.height);
  }
  std::set<std::string> members;
  // Names are gathered into a set, so a member listed twice is counted once in the total below.
  for (const std::string& m : skin.MemberNames()) members.insert(m);
  for (const char* layout : kLayouts) EXPECT_TRUE(members.count(layout)) << layout;
  // The package must hold exactly the pictures above plus the layouts; any extra member, or a
  // picture missing from kPictures, changes the count.
  EXPECT_EQ(members.size(), std::size(kPictures) + std::size(kLayouts)) << "unexpected members";
}

TEST(SkinPackage, EveryNamedPictureIsCarriedExceptTheLogoTag) {
  // Only the logo tag picture is left out of the package; its control is hidden by the window.
  const std::set<std::string> missing_by_design = {"img/zeb_logo_tag_vantro.png"};
  std::set<std::string> missing;
  for (const char* layout : kLayouts) {
    auto bytes = skinui::Skin::Current().ReadMember(layout);
    ASSERT_TRUE(bytes.has_value());
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_buffer(bytes->data(), bytes->size()));
    // The XPath "//@*" selects every attribute on every element of the layout, at any depth.
    for (const pugi::xpath_node& n : doc.select_nodes("//@*")) {
      std::string attr = n.attribute().name();
      // Only attributes whose name is "image" or ends in it are taken as picture references; names
      // shorter than five characters are skipped before the suffix compare.
      if (attr.size() < 5 || attr.compare(attr.size() - 5, 5, "image") != 0) continue;
      std::string name = n.attribute().value();
      // The attribute value is passed to LoadImage unchanged, so the test checks exactly what the
      // window would ask for; a name used in several places is recorded once.
      if (!skinui::Skin::Current().LoadImage(name)) missing.insert(name);
    }
  }
  EXPECT_EQ(missing, missing_by_design);
}

}  // namespace
}  // namespace skinui_test
