// The harness's picture comparison: a per-channel threshold, a share of pixels that may
// differ, and a diff picture that marks the differing pixels when the pictures do not match.
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/x_driver.h"

namespace {

// Row-major picture of one colour, four bytes per pixel in r, g, b, a order.
kvtest::Image Plain(int w, int h, kvtest::Rgba c) {
  kvtest::Image img;
  img.width = w;
  img.height = h;
  for (int i = 0; i < w * h; ++i) img.rgba.insert(img.rgba.end(), {c.r, c.g, c.b, c.a});
  return img;
}

void Paint(kvtest::Image& img, int x, int y, kvtest::Rgba c) {
  // The byte offset is (y * width + x) * 4, e.g. (15, 5) in a 20-wide picture gives 460; the cast
  // to size_t is applied before the multiplication.
  uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
  p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
}

TEST(PictureCompare, ToleranceAndDiffPicture) {
  const kvtest::Rgba grey{100, 100, 100, 255};
  const kvtest::Image expected = Plain(100, 100, grey);
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> changed;  // pixels painted in the actual picture
    kvtest::Rgba colour;
    bool match;
    size_t differing;
  } cases[] = {
      {"identical", {}, grey, true, 0},
      {"within the channel threshold everywhere", {{0, 0}, {50, 50}, {99, 99}}, {108, 92, 100, 255}, true, 0},
      {"a few pixels beyond it, within the share", {{10, 10}}, {200, 100, 100, 255}, true, 1},
      {"too many pixels beyond it", {{1, 1}, {2, 2}, {3, 3}, {40, 7}}, {100, 100, 109, 255}, false, 4},
      {"alpha counts too", {{1, 1}, {2, 2}, {3, 3}}, {100, 100, 100, 0}, false, 3},
  };
  kvtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::Image actual = expected;
    for (auto [x, y] : c.changed) Paint(actual, x, y, c.colour);
    const auto diff = dir / (std::string(c.what) + ".png");
    // A channel may differ by up to 8, so 108 and 92 pass while 109 fails; 0.0002 of 10000 pixels
    // allows 2 differing pixels, so 1 matches and 3 or 4 do not.
    auto r = kvtest::CompareImages(actual, expected, {.channel_threshold = 8, .max_differing_fraction = 0.0002}, diff);
    EXPECT_EQ(r.match, c.match) << r.message;
    EXPECT_EQ(r.differing, c.differing);
    EXPECT_EQ(r.total, 10000u);
    // The diff picture is written only when the pictures do not match.
    ASSERT_EQ(std::filesystem::exists(diff), !c.match);
    if (!c.match) {
      // The diff picture marks exactly the differing pixels in red.
      auto d = kvtest::LoadPng(diff);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->At(c.changed[0].first, c.changed[0].second), (kvtest::Rgba{255, 0, 0, 255}));
      // No case paints (0, 99), so that pixel is never marked.
      EXPECT_NE(d->At(0, 99), (kvtest::Rgba{255, 0, 0, 255}));
      EXPECT_NE(r.message.find(diff.string()), std::string::npos) << r.message;
    }
  }
  // Pictures of different sizes do not match, and the message gives the actual size and then the
  // expected one.
  auto other_size = kvtest::CompareImages(Plain(100, 99, grey), expected);
  EXPECT_FALSE(other_size.match);
  EXPECT_EQ(other_size.message, "size 100x99 instead of 100x100");
}

TEST(PictureCompare, PngFilesRoundTripAndCrop) {
  kvtest::TempDir dir;
  kvtest::Image img = Plain(20, 10, {1, 2, 3, 255});
  // A half-transparent pixel checks that alpha survives the PNG round trip.
  Paint(img, 15, 5, {250, 0, 7, 128});
  ASSERT_TRUE(kvtest::SavePng(img, dir / "a.png"));
  auto back = kvtest::LoadPng(dir / "a.png");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rgba, img.rgba);
  // The crop rectangle is x, y, width, height, so the painted (15, 5) lands at (1, 1) of the crop.
  kvtest::Image crop = back->Crop({14, 4, 3, 3});
  EXPECT_EQ(crop.width, 3);
  EXPECT_EQ(crop.height, 3);
  EXPECT_EQ(crop.At(1, 1), (kvtest::Rgba{250, 0, 7, 128}));
  EXPECT_EQ(crop.At(0, 0), (kvtest::Rgba{1, 2, 3, 255}));
  EXPECT_TRUE(kvtest::ComparePngFiles(dir / "a.png", dir / "a.png").match);
  // A missing file gives no match.
  EXPECT_FALSE(kvtest::ComparePngFiles(dir / "missing.png", dir / "a.png").match);
}

}  // namespace
