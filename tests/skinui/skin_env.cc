#include "skin_env.h"

#include <SDL2/SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/resources.h"
#include "skinui/app.h"
#include "skinui/option.h"
#include "skinui/skin.h"

namespace skinui_test {

void TestWindow::Notify(const skinui::Notification& n) {
  int selected = -1;
  if (auto* o = dynamic_cast<skinui::Option*>(n.sender)) selected = o->selected();
  seen.push_back(Seen{n.type, n.sender ? n.sender->name() : "", n.wparam, selected});
  if (on_notify) on_notify(n);
}

intptr_t TestWindow::HandleMessage(uint32_t msg, uintptr_t wparam, intptr_t, bool& handled) {
  if (msg != skinui::kMsgClose) {
    messages.emplace_back(msg, wparam);
    handled = true;
  }
  return 0;
}

namespace {
class SkinEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    skin_scope_.emplace(skin_);
    ASSERT_TRUE(skin_.SetZip(platform::FindResource("ZIPRES", 102)))
        << "the test program carries no readable skin package";
    // The toolkit's tests reach no session bus, whatever the desktop running them has: SDL
    // would connect its input-method support to it (and with none named, libdbus would start
    // a bus through the display).
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    // Off-screen windows where the test run asks for them or there is no display to use.
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    const bool offscreen = (driver && std::string_view(driver) == "offscreen") ||
                           (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"));
    const skinui::InitResult started = skinui::Initialize({.offscreen = offscreen});
    ASSERT_TRUE(started) << started.detail;
    // Whatever the desktop running the tests uses: the reference pictures are at scale 1, and
    // tests of other scales set theirs.
    skinui::SetDisplayScale(1);
    // The display driver under SDL's GL library keeps memory for as long as it is loaded, and
    // SDL would unload it after each window; a leak check at exit cannot name or see into a
    // library that is gone. So the GL library is loaded once for the whole program, and every
    // library then in the process stays mapped until it ends.
    SDL_GL_LoadLibrary(nullptr);
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
          if (info->dlpi_name && *info->dlpi_name) dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
          return 0;
        },
        nullptr);
  }
  void TearDown() override {
    SDL_GL_UnloadLibrary();
    skinui::Shutdown();
    skin_scope_.reset();
  }

 private:
  // The skin every test of this program draws with, registered for the program's tests.
  skinui::Skin skin_;
  std::optional<skinui::Skin::Scope> skin_scope_;
};
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SkinEnvironment);
}  // namespace

}  // namespace skinui_test
