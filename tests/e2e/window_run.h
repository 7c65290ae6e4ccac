// A run of the real installer in one of its windows: the services stand-in serves the release
// and the four carousel pictures, the run's configuration names those pictures, the settings
// make the window's timers short, and an analytics sink takes the events so a test can check
// the exposures and clicks the window reported. One fixture object per test.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/installer_run.h"

namespace kvtest {

class WindowRunTest : public InstallerRunTest {
 protected:
  static constexpr const char* kAppId = "com.example.demo";

  void SetUp() override;
  void TearDown() override;

  // The suite's release with slow archives, as InstallerRunTest serves it, keeping the sink's keys.
  void ServeThrottled(int bytes_per_second);

  // The configuration block's JSON for the run (given with --from-source): channel 2001, the
  // demo app, the services' four carousel pictures, merged with `extra`.
  Json InstallSource(const Json& extra = Json::object()) const;
  // Starts KelvaneInstaller.exe on display_ (the test's X server; the inherited DISPLAY when
  // empty) with --from-source InstallSource(extra) and `args`; its output goes to
  // installer.out in the sandbox. The test waits with Finish.
  void StartInstaller(std::vector<std::string> args, const Json& extra = Json::object());
  // Waits for the installer's exit code; -1 when it runs past `limit` (it is then killed).
  int Finish(std::chrono::milliseconds limit = std::chrono::seconds(120));
  bool installer_running() const { return installer_ > 0; }

  // The window events (dt_imp, dt_imp_end, dt_clck) that reached the sink, as
  // "code card element" lines in arrival order, and the records of one kind.
  std::vector<std::string> WindowEvents();
  std::vector<std::map<std::string, std::string>> Events(const std::string& code, const std::string& card,
                                                       const std::string& element);

  // Points the analytics key settings at the sink (serving sets the services' own keys).
  void UseSinkKeys();

  std::string display_;
  // GDK_SCALE in the installer's environment; unset when empty, whatever the test run has.
  std::string gdk_scale_;
  pid_t installer_ = -1;
};

}  // namespace kvtest
