// The probe that window tests aim their clicks with: it places controls where the layout
// puts them, follows the cards the window shows, and knows what cannot be clicked.
#include <gtest/gtest.h>

#include "e2e/layout_probe.h"

namespace {

TEST(LayoutProbe, PlacesControlsAsTheLayoutSaysAndFollowsTheCards) {
  kvtest::LayoutProbe main("kelvan_install_ui.xml");
  ASSERT_TRUE(main.ok());
  // The install button: 258 from the left, 148 wide, 42 high (the layout's numbers).
  auto install = main.RectOf("install_btn");
  ASSERT_TRUE(install);
  EXPECT_EQ(install->left, 258);
  EXPECT_EQ(install->Width(), 148);
  EXPECT_EQ(install->Height(), 42);
  // The agreement box lies below the picture area (355 high) and left of the links.
  auto box = main.RectOf("authorize_option");
  ASSERT_TRUE(box);
  EXPECT_GT(box->top, 355);
  EXPECT_LT(box->right, main.RectOf("agreement_label")->left + 1);
  // The custom card is hidden at first; shown in a 664×580 window, its browse button sits
  // at its floating place (558..630 of its row).
  EXPECT_FALSE(main.RectOf("browse_btn"));
  EXPECT_EQ(main.CenterOf("browse_btn").x, -1);
  main.SetClientSize(664, 580);
  ASSERT_TRUE(main.SetVisible("custom_install_card", true));
  auto browse = main.RectOf("browse_btn");
  ASSERT_TRUE(browse);
  EXPECT_EQ(browse->left, 558);
  EXPECT_GT(browse->top, box->bottom);
  EXPECT_LT(browse->bottom, 580);
  EXPECT_FALSE(main.SetVisible("no_such_control", true));

  kvtest::LayoutProbe sdk("kelvan_install_sdk_ui.xml");
  ASSERT_TRUE(sdk.ok());
  auto sdk_install = sdk.RectOf("install_btn");
  ASSERT_TRUE(sdk_install);
  EXPECT_EQ(sdk_install->Width(), 136);
  EXPECT_LT(sdk_install->right, 606);
  EXPECT_FALSE(kvtest::LayoutProbe("no_such_layout.xml").ok());
}

}  // namespace
