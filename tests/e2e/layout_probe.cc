/*
 * Builds a headless skin window for a named layout and reports where its controls lie after the
 * toolkit's own layout pass. A single function-local Toolkit loads the linked skin package and
 * starts the headless toolkit on the first probe. It shuts the toolkit down at program exit, but
 * only if the toolkit started. A probe keeps its window only when the toolkit started and Create
 * succeeded, and every method checks that window. The setters mark the layout as needing work, and
 * RectOf brings it up to date before reading a position.
 */
#include "e2e/layout_probe.h"

#include <optional>

#include "platform/resources.h"
#include "skinui/app.h"
#include "skinui/container.h"
#include "skinui/skin.h"
#include "skinui/skin_window.h"

namespace kvtest {
namespace {

// The skin package linked into the test program and the headless toolkit, started by the
// first probe and ended with the program.
struct Toolkit {
  // Members are built in declaration order, so skin exists before scope takes it. If SetZip fails,
  // the short-circuit skips Initialize and ok stays false.
  Toolkit() : scope(skin) {
    ok = skin.SetZip(platform::FindResource("ZIPRES", 102)) && skinui::Initialize({.headless = true});
  }
  ~Toolkit() {
    if (ok) skinui::Shutdown();
  }
  skinui::Skin skin;
  skinui::Skin::Scope scope;
  bool ok = false;
};

bool StartToolkit() {
  // Built once, on the first call. A failed start is never retried.
  static Toolkit toolkit;
  return toolkit.ok;
}

}  // namespace

class LayoutProbe::Window : public skinui::SkinWindow {
 public:
  explicit Window(std::string layout) : layout_(std::move(layout)) {}
  std::string WindowClassName() const override { return "kelvane_layout_probe"; }
  std::string LayoutName() const override { return layout_; }

 private:
  std::string layout_;
};

LayoutProbe::LayoutProbe(const std::string& layout) {
  if (!StartToolkit()) return;
  auto window = std::make_unique<Window>(layout);
  if (window->Create({.title = layout, .headless = true})) window_ = std::move(window);
}

LayoutProbe::~LayoutProbe() = default;

bool LayoutProbe::ok() const { return window_ != nullptr; }

bool LayoutProbe::SetVisible(const std::string& control, bool visible) {
  skinui::Control* c = window_ ? window_->FindControl(control) : nullptr;
  if (!c) return false;
  c->SetVisible(visible);
  // This only marks the window; the layout pass happens later, in RectOf.
  window_->NeedLayout();
  return true;
}

bool LayoutProbe::SetPadding(const std::string& control, skinui::Padding padding) {
  skinui::Control* c = window_ ? window_->FindControl(control) : nullptr;
  if (!c) return false;
  c->SetPadding(padding);
  window_->NeedLayout();
  return true;
}

void LayoutProbe::SetClientSize(int width, int height) {
  if (window_) window_->SetClientSize(width, height);
}

std::optional<skinui::Rect> LayoutProbe::RectOf(const std::string& control) {
  skinui::Control* c = window_ ? window_->FindControl(control) : nullptr;
  if (!c) return std::nullopt;
  // The pass runs before both the visibility walk and pos(), so all pending changes count.
  window_->EnsureLayout();
  // Hidden itself or inside a hidden container: nothing to click.
  for (skinui::Control* up = c; up; up = up->parent())
    if (!up->visible()) return std::nullopt;
  return c->pos();
}

ClientPoint LayoutProbe::CenterOf(const std::string& control) {
  auto r = RectOf(control);
  if (!r) return {};
  // Integer division rounds down: a rectangle spanning 258..406 gives x = 332.
  return {(r->left + r->right) / 2, (r->top + r->bottom) / 2};
}

}  // namespace kvtest
