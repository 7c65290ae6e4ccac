/*
 * Checks ReadLayout from both sides. Each malformed layout text must give back no layout and an
 * error that names the fault. A well-formed window must report its size, caption, maximum size and
 * fonts, and, once laid out in its own 300×200 rectangle, must place every named child where fixed
 * sizes, paddings, even shares of leftover room and floating positions put it. Positions are read
 * back through FindByName on the laid-out root, so Layout must run before any pos() is compared.
 */
#include <gtest/gtest.h>

#include <string>

#include "skinui/button.h"
#include "skinui/container.h"
#include "skinui/layout_reader.h"

namespace {

using skinui::ReadLayout;
using skinui::Rect;

TEST(LayoutReader, RejectsMalformedLayoutsWithAReason) {
  struct Case {
    const char* what;
    std::string xml;
    const char* error_part;
  };
  // Builds one more nested VerticalLayout than kMaxLayoutDepth allows, closed in matching order,
  // so the text is well-formed XML and only the depth limit can reject it.
  std::string deep = "<Window size=\"10,10\">";
  for (int i = 0; i < skinui::kMaxLayoutDepth + 1; ++i) deep += "<VerticalLayout>";
  for (int i = 0; i < skinui::kMaxLayoutDepth + 1; ++i) deep += "</VerticalLayout>";
  deep += "</Window>";
  const Case cases[] = {
      {"not XML", "<Window size=\"1,1\"><Label>", "XML error"},
      {"wrong root", "<Dialog size=\"1,1\"><Label/></Dialog>", "root element"},
      {"no size", "<Window><Label/></Window>", "'size'"},
      {"unknown element", "<Window size=\"9,9\"><Slider/></Window>", "unknown element 'Slider'"},
      {"unknown attribute", "<Window size=\"9,9\"><Label colour=\"#FF000000\"/></Window>", "unknown attribute 'colour'"},
      {"bad colour", "<Window size=\"9,9\"><Label textcolor=\"red\"/></Window>", "bad value 'red'"},
      {"short padding", "<Window size=\"9,9\"><Label padding=\"1,2,3\"/></Window>", "'padding'"},
      {"negative width", "<Window size=\"9,9\"><Label width=\"-4\"/></Window>", "'width'"},
      {"huge number", "<Window size=\"9,9\"><Label width=\"99999999999\"/></Window>", "'width'"},
      {"child of a label", "<Window size=\"9,9\"><Label><Label/></Label></Window>", "cannot hold"},
      {"two top controls", "<Window size=\"9,9\"><Label/><Label/></Window>", "second top control"},
      {"no control", "<Window size=\"9,9\"><Font id=\"0\" size=\"12\"/></Window>", "no control"},
      {"font twice", "<Window size=\"9,9\"><Font id=\"1\" size=\"12\"/><Font id=\"1\" size=\"14\"/><Label/></Window>", "twice"},
      {"nested too deeply", deep, "too deeply"},
  };
  for (const Case& c : cases) {
    auto result = ReadLayout(c.xml);
    // Every failure must give back a null layout together with an error that contains the expected
    // fragment; a non-empty error alongside a layout would still fail here.
    EXPECT_EQ(result.layout, nullptr) << c.what;
    EXPECT_NE(result.error.find(c.error_part), std::string::npos) << c.what << ": " << result.error;
  }
}

TEST(LayoutReader, PlacesChildrenByFixedSizesPaddingsSharesAndFloats) {
  // 300 wide, 200 high: a fixed 40 px row, two rows sharing the rest, a hidden row that takes
  // no room, and a floating button placed relative to its container.
  auto result = ReadLayout(R"(<Window size="300,200" caption="0,0,0,30" roundcorner="4,4" maxinfo="300,260">
    <Font id="0" name="微软雅黑" size="14" bold="true"/>
    <VerticalLayout name="root">
      <HorizontalLayout name="fixed" height="40">
        <Button name="a" width="50" padding="10,5,0,5"/>
        <Label name="b" padding="4,0,20,0"/>
        <Button name="c" width="30" height="20"/>
      </HorizontalLayout>
      <VerticalLayout name="share1" padding="0,10,0,0"/>
      <VerticalLayout name="hidden" height="50" visible="false"/>
      <HorizontalLayout name="share2">
        <Button name="float" float="true" pos="100,10,160,40"/>
      </HorizontalLayout>
    </VerticalLayout>
  </Window>)");
  ASSERT_NE(result.layout, nullptr) << result.error;
  auto& layout = *result.layout;
  EXPECT_EQ(layout.window.size, (skinui::Size{300, 200}));
  EXPECT_EQ(layout.window.max_size, (skinui::Size{300, 260}));
  EXPECT_EQ(layout.window.caption.bottom, 30);
  EXPECT_TRUE(layout.fonts.at(0).bold);
  EXPECT_EQ(layout.default_font, 0);

  // Layout is given the window's own size; the hidden row gets no share, so the 150 px left after
  // the fixed row and share1's top padding is split between share1 and share2 alone.
  layout.root->Layout(Rect{0, 0, 300, 200});
  auto pos = [&](const char* name) { return layout.root->FindByName(name)->pos(); };
  EXPECT_EQ(pos("fixed"), (Rect{0, 0, 300, 40}));
  // Padding is left, top, right, bottom: the 50 px button starts at 10 and ends at 60, and its 40
  // px row loses 5 at the top and 5 at the bottom, giving 5..35.
  EXPECT_EQ(pos("a"), (Rect{10, 5, 60, 35}));
  EXPECT_EQ(pos("b"), (Rect{64, 0, 250, 40}));  // what is left: 300 - 10 - 50 - 4 - 20 - 30
  // c keeps its fixed 30 px at the right end and its 20 px height from the row's top, not
  // stretched to the row's 40.
  EXPECT_EQ(pos("c"), (Rect{270, 0, 300, 20}));
  EXPECT_EQ(pos("share1"), (Rect{0, 50, 300, 125}));  // (200 - 40 - 10) / 2
  EXPECT_EQ(pos("share2"), (Rect{0, 125, 300, 200}));
  // The float's pos is relative to share2's top-left corner (0, 125), so its top 10 and bottom 40
  // become 135 and 165, while its left and right are unchanged.
  EXPECT_EQ(pos("float"), (Rect{100, 135, 160, 165}));
}

}  // namespace
