// Shared by the window tests: a sandbox root with an analytics sink that the windows'
// events reach, a process object (run configuration, product locations, background tasks,
// the skin from this program's ZIPRES/102), and window services whose outside effects are
// recorded instead of done. The toolkit (started once for the program by the toolkit tests'
// environment) runs on the test's thread against the X display of the test run.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "installer/services/library_objects.h"
#include "installer/run/process.h"
#include "installer/ui/install_ui.h"
#include "platform/folder_chooser.h"
#include "platform/volumes.h"
#include "pylora/pylora_fixture.h"
#include "skinui/skinui.h"

namespace installer_ui_test {

using Params = std::map<std::string, std::string>;

// A message box call as the window made it.
struct BoxCall {
  std::string card, source_card, title, text, confirm, cancel;
};

// A desktop chooser that answers `answer` after `delay`, on whatever thread asks it.
class FakeChooser : public platform::FolderChooser {
 public:
  std::optional<std::filesystem::path> answer;
  std::chrono::milliseconds delay{0};
  std::atomic<int> asked{0};
  std::atomic<unsigned long> parent{0};
  std::optional<std::filesystem::path> Choose(const platform::FolderChooserRequest& request) override {
    ++asked;
    parent = request.parent_x11_window;
    std::this_thread::sleep_for(delay);
    return answer;
  }
};

class FakeVolumes : public platform::VolumeSource {
 public:
  std::vector<platform::VolumeInfo> table;
  std::vector<platform::VolumeInfo> Volumes() override { return table; }
  bool IsWritable(const platform::VolumeInfo&) override { return true; }
};

class WindowTest : public pylora_test::SinkFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Services that record what the window asks for; message boxes answer `box_answer`.
  installer::WindowServices FakeServices();

  // Runs the window's events until pred() holds or timeout passes; returns pred().
  static bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Runs the window's events for a while.
  static void PumpFor(std::chrono::milliseconds duration);
  // A click at the centre of control `name`, and the events that follow it.
  static void Click(skinui::SkinWindow& w, const std::string& name);

  // The events with this code that reached the sink; waits until one matches every given
  // field (or a few seconds pass).
  std::vector<Params> EventsOf(const std::string& code);
  bool WaitForEvent(const std::string& code, const Params& fields, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Writes what makes the product count as installed.
  void MarkProductInstalled();

  installer::Process process_;
  installer::GlobalConfig& config_ = process_.config();
  std::unique_ptr<installer::LibraryObjects> objects_;

  // What the fake services saw.
  std::mutex seen_mu_;
  std::vector<BoxCall> boxes_;
  std::vector<std::string> opened_urls_;
  std::vector<bool> pull_ups_;  // app-install variant flag of each pull-up
  int hand_offs_ = 0;
  int shortcuts_ = 0;
  std::atomic<int> store_polls_{0};
  std::atomic<bool> store_runs_{false};
  int box_answer_ = installer::kDialogCancel;
  // Optional: replaces the recorded message box (for example with a real one).
  std::function<int(skinui::SkinWindow*, const BoxCall&)> box_override_;
  FakeChooser chooser_;
  FakeVolumes volumes_;
};

}  // namespace installer_ui_test
