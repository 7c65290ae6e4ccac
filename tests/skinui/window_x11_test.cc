// The toolkit's windows on a real X server: each window's WM_CLASS is its class name, the
// program's icon resource becomes _NET_WM_ICON, and bringing a window to the front gives it
// the keyboard focus. Seen from outside, through the X server, as the desktop sees them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "platform/resources.h"
#include "skinui/app.h"
#include "skinui/edit.h"
#include "skinui/skin.h"
#include "support/x_driver.h"
#include "x11_env.h"

namespace skinui_x11 {
namespace {

// Holds the one X server, skin and toolkit that all tests in this program share; gtest calls SetUp
// once before the first test and TearDown once after the last.
class X11Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The argument is the Xvfb screen as width x height x depth.
    server_.emplace("1280x800x24");
    // An empty display name means the server did not start; an ASSERT in SetUp ends SetUp at that
    // point, so nothing after it runs.
    ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    ::unsetenv("SDL_VIDEODRIVER");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("GDK_SCALE");  // the fresh server has no Xft.dpi either: scale 1, here and in skin-preview
    // The scope is held from here until TearDown, where it is released after the toolkit has shut
    // down and before the server stops.
    scope_.emplace(skin_);
    // The skin package comes from the test program's own resources, so no file outside the binary
    // is needed.
    ASSERT_TRUE(skin_.SetZip(platform::FindResource("ZIPRES", 102))) << "no skin package in the test program";
    ASSERT_TRUE(skinui::Initialize());
    // After DISPLAY has been pointed at the new server and the other display variables cleared
    // above, the toolkit must report the X11 driver.
    ASSERT_EQ(skinui::VideoDriver(), "x11");
  }
  // TearDown runs in the reverse order of SetUp, so the toolkit closes its connection while the
  // server is still running.
  void TearDown() override {
    skinui::Shutdown();
    scope_.reset();
    server_.reset();
  }
  // Dereferences server_, so it may only be called after SetUp has emplaced the server.
  const std::string& display() const { return server_->display(); }

 private:
  // Optional, so the server starts in SetUp rather than at static construction and stops in
  // TearDown.
  std::optional<kvtest::XvfbServer> server_;
  skinui::Skin skin_;
  std::optional<skinui::Skin::Scope> scope_;
};

// Registering during static initialisation lets gtest run the environment before any test; gtest
// takes ownership, and the pointer is kept so that Display() can reach it.
X11Environment* g_env = static_cast<X11Environment*>(::testing::AddGlobalTestEnvironment(new X11Environment));

// The icon resource as the desktop gets it: ARGB items, as in _NET_WM_ICON.
std::optional<kvtest::Image> IconResource() {
  // Resource bytes of a PNG file, which is why they go through a temporary file below.
  auto bytes = platform::FindResource("ICON", 101);
  char path[] = "/tmp/kv-icon-XXXXXX.png";
  // The suffix length of 4 keeps ".png" while the six X characters are replaced.
  int fd = ::mkstemps(path, 4);
  if (fd < 0 || bytes.empty()) return std::nullopt;
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  // LoadPng reads from a path; the file is unlinked once the picture is in memory.
  auto img = kvtest::LoadPng(path);
  ::unlink(path);
  return img;
}

// For each of four layouts, the window is looked up by class name and checked against its
// WM_CLASS, client size and icon; it must then close and leave the server before the next case
// begins.
TEST(X11Window, ClassNameIsWmClassAndTheIconIsTheProgramsIcon) {
  kvtest::XDriver x(Display());
  ASSERT_TRUE(x.connected()) << x.last_error();
  auto icon = IconResource();
  ASSERT_TRUE(icon);
  ASSERT_EQ(icon->width, 48);
  ASSERT_EQ(icon->height, 48);

  // One layout, its class name, and the client size that the layout is expected to give.
  struct Case {
    const char* class_name;
    const char* layout;
    int width, height;
  } cases[] = {
      {"kelvane_install", "kelvan_install_ui.xml", 664, 480},
      {"kelvane_install_sdk", "kelvan_install_sdk_ui.xml", 606, 412},
      {"kelvane_install_messagebox", "kelvan_install_messagebox.xml", 464, 220},
      {"kelvane_install_feedback_box", "kelvan_install_feedback_box.xml", 474, 220},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.class_name);
    NamedWindow w(c.class_name, c.layout);
    ASSERT_TRUE(w.Create({.title = c.class_name}));
    w.BringToFront();
    // Pumping events lets the toolkit's requests reach the server before the driver searches for
    // the window.
    skinui::PumpEvents();
    auto id = x.WaitForWindow(c.class_name);
    ASSERT_TRUE(id) << x.last_error();
    EXPECT_EQ(*id, w.x11_window());
    // WM_CLASS holds an instance and a class string, and both are expected to equal the class
    // name.
    EXPECT_EQ(x.WmClass(*id), (std::pair<std::string, std::string>{c.class_name, c.class_name}));
    auto geometry = x.ClientGeometry(*id);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->width, c.width);
    EXPECT_EQ(geometry->height, c.height);

    auto net_icon = x.CardinalProperty(*id, "_NET_WM_ICON");
    ASSERT_TRUE(net_icon) << "no _NET_WM_ICON";
    // _NET_WM_ICON is width, height, then one item per pixel: 2 + 48 * 48 = 2306 items.
    ASSERT_EQ(net_icon->size(), 2u + 48 * 48);
    EXPECT_EQ((*net_icon)[0], 48u);
    EXPECT_EQ((*net_icon)[1], 48u);
    // Every pixel of the icon arrives as the resource has it (ARGB, one item per pixel).
    size_t differing = 0;
    for (int y = 0; y < 48; ++y)
      for (int px = 0; px < 48; ++px) {
        kvtest::Rgba p = icon->At(px, y);
        // Packs the pixel as 0xAARRGGBB, e.g. a=255, r=1, g=2, b=3 gives 0xFF010203; the mask
        // keeps 32 bits where unsigned long is wider.
        unsigned long argb = (0xFFFFFFFFul & ((unsigned long)p.a << 24 | p.r << 16 | p.g << 8 | p.b));
        // Index 2 + y * 48 + px skips the width and height, so pixel (1, 0) is item 3; the
        // received item is masked because Xlib returns 32-bit items as longs.
        if (((*net_icon)[2 + y * 48 + px] & 0xFFFFFFFFul) != argb) ++differing;
      }
    EXPECT_EQ(differing, 0u);
    w.Close();
    ASSERT_TRUE(skinui::RunUntil([&] { return w.closed(); }, 5000));
    // Each window must be gone from the server before the next case creates one with a different
    // class.
    EXPECT_TRUE(x.WaitUntilGone(*id)) << x.last_error();
  }
}

// Brings the first window, then the second, then the first again to the front; each time that
// window must hold the keyboard focus and lie above the other one if it is shown.
TEST(X11Window, BringingAWindowToTheFrontRaisesItAndGivesItTheKeyboard) {
  kvtest::XDriver x(Display());
  ASSERT_TRUE(x.connected()) << x.last_error();
  NamedWindow first("kelvane_install", "kelvan_install_ui.xml");
  NamedWindow second("kelvane_install_messagebox", "kelvan_install_messagebox.xml");
  ASSERT_TRUE(first.Create({}));
  ASSERT_TRUE(second.Create({}));
  // Returning to the first window checks that focus moves back to it, not only to the newest
  // window.
  for (NamedWindow* w : {&first, &second, &first}) {
    SCOPED_TRACE(w->WindowClassName());
    NamedWindow* other = w == &first ? &second : &first;
    w->BringToFront();
    skinui::PumpEvents();
    ASSERT_NE(w->x11_window(), 0u);
    EXPECT_EQ(x.FocusedWindow(), w->x11_window());
    // Stacking is compared only when the other window is shown.
    if (other->shown()) {
      EXPECT_TRUE(x.IsAbove(w->x11_window(), other->x11_window()));
    }
  }
}

// Input sent through the X server must reach an edit control: a click focuses it, typed text
// arrives, and BackSpace removes the last character.
TEST(X11Window, RealMouseAndKeyboardReachTheControls) {
  kvtest::XDriver x(Display());
  ASSERT_TRUE(x.connected()) << x.last_error();
  NamedWindow w("kelvane_install", "kelvan_install_ui.xml");
  ASSERT_TRUE(w.Create({}));
  // The custom-install card with its path field, made editable for the test.
  w.SetClientSize(664, 580);
  w.FindControl("custom_install_card")->SetVisible(true);
  auto* edit = w.Find<skinui::Edit>("install_path_edit");
  ASSERT_NE(edit, nullptr);
  edit->SetEnabled(true);
  edit->SetText("");
  w.BringToFront();
  // Lays out now so that edit->pos() below has the edit's real position.
  w.EnsureLayout();
  skinui::PumpEvents();
  auto id = x.WaitForWindow("kelvane_install");
  ASSERT_TRUE(id) << x.last_error();
  auto geometry = x.ClientGeometry(*id);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->height, 580);

  const skinui::Rect r = edit->pos();
  // Clicks the centre of the edit's rectangle, e.g. left 100 and right 300 give x 200.
  ASSERT_TRUE(x.Click(*id, (r.left + r.right) / 2, (r.top + r.bottom) / 2)) << x.last_error();
  EXPECT_TRUE(skinui::RunUntil([&] { return edit->focused(); }, 5000));
  ASSERT_TRUE(x.Type(*id, "D:/Games2")) << x.last_error();
  EXPECT_TRUE(skinui::RunUntil([&] { return edit->text() == "D:/Games2"; }, 5000)) << edit->text();
  ASSERT_TRUE(x.Key(*id, "BackSpace")) << x.last_error();
  // BackSpace removes the trailing "2" of the typed text.
  EXPECT_TRUE(skinui::RunUntil([&] { return edit->text() == "D:/Games"; }, 5000)) << edit->text();
}

}  // namespace

// Defined outside the anonymous namespace so that it matches the declaration in x11_env.h.
const std::string& Display() { return g_env->display(); }

}  // namespace skinui_x11
