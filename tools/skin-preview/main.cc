// skin-preview LAYOUT [--png FILE]
// Opens a layout of the skin package linked into this program (the same archive the
// installer carries) in a window, or renders it to a PNG of the window's size. In the window,
// "close_btn" and Escape close it and "mini_btn" minimises it; every notification is printed.
#include <SDL2/SDL.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/resources.h"
#include "skinui/app.h"
#include "skinui/skin.h"
#include "skinui/skin_window.h"

namespace {

class PreviewWindow : public skinui::SkinWindow {
 public:
  explicit PreviewWindow(std::string layout) : layout_(std::move(layout)) {}
  std::string WindowClassName() const override { return "kelvane_skin_preview"; }
  std::string LayoutName() const override { return layout_; }

 protected:
  void Notify(const skinui::Notification& n) override {
    std::printf("%s %s %zu\n", std::string(skinui::NotifyTypeName(n.type)).c_str(), n.sender->name().c_str(),
                static_cast<size_t>(n.wparam));
    std::fflush(stdout);
    if (n.type != skinui::NotifyType::kClick) return;
    if (n.sender->name() == "close_btn") Close(0);
    if (n.sender->name() == "mini_btn") Minimize();
  }

 private:
  std::string layout_;
};

int Usage() {
  std::fprintf(stderr, "usage: skin-preview LAYOUT [--png FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string layout, png;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--png" && i + 1 < argc) png = argv[++i];
    else if (!arg.empty() && arg[0] != '-' && layout.empty()) layout = arg;
    else return Usage();
  }
  if (layout.empty()) return Usage();

  skinui::Skin skin;
  skinui::Skin::Scope skin_scope(skin);
  if (!skin.SetZip(platform::FindResource("ZIPRES", 102))) {
    std::fprintf(stderr, "skin-preview: no readable skin package in this program\n");
    return 1;
  }
  if (const skinui::InitResult started = skinui::Initialize({.headless = !png.empty()}); !started) {
    std::fprintf(stderr, "skin-preview: the toolkit could not start: %s\n", started.detail.c_str());
    return 1;
  }
  int rc = 0;
  {
    PreviewWindow window(layout);
    if (!window.Create({.title = layout, .headless = !png.empty()})) {
      std::fprintf(stderr, "skin-preview: cannot build layout %s (missing or malformed)\n", layout.c_str());
      rc = 1;
    } else if (!png.empty()) {
      if (!window.RenderToPng(png)) {
        std::fprintf(stderr, "skin-preview: cannot write %s\n", png.c_str());
        rc = 1;
      }
    } else {
      window.CenterWindow();
      window.ShowModal();
    }
  }
  skinui::Shutdown();
  return rc;
}
