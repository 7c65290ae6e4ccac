// Shared by the in-process window tests (the toolkit and its skin are started once for the
// program by the toolkit tests' environment, tests/skinui/skin_env.cc): a fixture with a run of the installer (process
// object, sandbox root, analytics to a real sink) and a fake desktop that records what the
// feedback actions open; and helpers that click controls and read the events that arrived.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "diagnosis/diagnosis_fixture.h"
#include "installer/services/library_objects.h"
#include "installer/run/process.h"
#include "pylora/pylora_fixture.h"
#include "skinui/skinui.h"

namespace uitest {

using Record = std::map<std::string, std::string>;
inline constexpr int kWaitMs = 5000;

// Queues a click at the centre of control `name` of w.
bool Click(skinui::SkinWindow& w, const char* name);

// A plain window of the main layout that records the posted messages it handles and the
// enabled state of its native window at that moment.
class ParentWindow : public skinui::SkinWindow {
 public:
  std::string WindowClassName() const override { return "kelvane_ui_test_parent"; }
  std::string LayoutName() const override { return "kelvan_install_ui.xml"; }
  std::vector<bool> enabled_when_messaged;

 protected:
  intptr_t HandleMessage(uint32_t msg, uintptr_t, intptr_t, bool& handled) override;
};

class UiRunTest : public pylora_test::SinkFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Waits until at least `count` events have arrived, then returns all of them.
  std::vector<analytics_sink::StoredEvent> WaitForEvents(size_t count);
  // The events whose record matches every key/value of `match`.
  std::vector<Record> Matching(const std::vector<analytics_sink::StoredEvent>& events, const std::string& code,
                               const Record& match);

  installer::Process process_;
  // The process object registers a skin of its own, which the installer's boot fills; the
  // tests register the package linked into the program over it.
  skinui::Skin skin_;
  std::optional<skinui::Skin::Scope> skin_scope_;
  installer::LibraryObjects objects_;
  diagtest::FakeDesktop desktop_{sandbox_.root() / "desktop"};
};

}  // namespace uitest
