/*
 * Runs the real installer as a child process for window tests. SetUp shortens the window's timers,
 * serves the release, points the analytics keys at the sink and starts the sink. StartInstaller
 * launches the binary through a shell that sets the display and scale and appends the output to a
 * sandbox file. Finish reaps the child within a time limit, and TearDown kills one that is still
 * running. WindowEvents and Events read what the sink recorded. installer_ holds the child's pid,
 * or -1 once it has been reaped, so Finish and TearDown each act only on a live child.
 */
#include "e2e/window_run.h"

#include <signal.h>

#include "platform/process.h"
#include "platform/shared_objects.h"

namespace kvtest {

void WindowRunTest::SetUp() {
  InstallerRunTest::SetUp();
  if (HasFatalFailure()) return;
  // A second per component keeps the close lock visible for a test, and a carousel period
  // of a second lets a test see the pictures change.
  Setting("CloseLockMsPerComponent", 1000);
  Setting("CarouselIntervalMs", 1000);
  Setting("StoreStandInRunMs", 20000);
  Serve();
  if (HasFatalFailure()) return;
  // Called after Serve, so the sink's key settings are the last ones written before the sink
  // starts.
  UseSinkKeys();
  StartSink();
}

void WindowRunTest::UseSinkKeys() {
  std::string error;
  auto keys = analytics_sink::EnsureStandInKeys(sb_.root() / "sink", &error);
  ASSERT_TRUE(keys) << error;
  for (const auto& [name, value] : keys->Settings()) Setting(name, value);
}

void WindowRunTest::ServeThrottled(int bytes_per_second) {
  InstallerRunTest::ServeThrottled(bytes_per_second);
  UseSinkKeys();
  // When the sink is already running, its port setting is written again next to its keys.
  if (sink_) Setting("AnalyticsPort", sink_->port());
}

void WindowRunTest::TearDown() {
  const bool killed = installer_ > 0;
  if (killed) {
    kill(installer_, SIGKILL);
    // Reaping here leaves no zombie behind for the base TearDown.
    Reap(installer_);
    installer_ = -1;
  }
  InstallerRunTest::TearDown();
  // A killed installer leaves its IPC objects for the next run to reclaim: this one does.
  if (killed) platform::RemoveSandboxObjects();
}

WindowRunTest::Json WindowRunTest::InstallSource(const Json& extra) const {
  const std::string pictures = services_->https_base() + "/pictures/";
  Json source = {{"channel_id", 2001},
                 {"app_id", kAppId},
                 {"display_name", "Demo"},
                 {"create_desktop_link", 1},
                 {"create_start_menu_link", 1},
                 {"carousel_image_url",
                  {pictures + "carousel_0.png", pictures + "carousel_1.png", pictures + "carousel_2.png", pictures + "carousel_3.png"}}};
  source.update(extra);
  return source;
}

void WindowRunTest::StartInstaller(std::vector<std::string> args, const Json& extra) {
  std::vector<std::string> all{"--engine-type", "1", "--disable-self-update", "1", "--from-source", InstallSource(extra).dump()};
  all.insert(all.end(), args.begin(), args.end());
  // Output to a file of the sandbox: a shell in between, so the descriptors are the child's.
  std::string command = "exec \"$0\" \"$@\" >>\"" + (sb_.root() / "installer.out").string() + "\" 2>&1";
  if (!display_.empty()) command = "export DISPLAY='" + display_ + "'; " + command;
  // GDK_SCALE is unset explicitly so that a value inherited from the test run never reaches the
  // installer.
  command = (gdk_scale_.empty() ? std::string("unset GDK_SCALE; ") : "export GDK_SCALE='" + gdk_scale_ + "'; ") + command;
  std::vector<std::string> sh_args{"-c", command, (BinDir() / "KelvaneInstaller.exe").string()};
  sh_args.insert(sh_args.end(), all.begin(), all.end());
  auto r = platform::StartProcess("/bin/sh", sh_args);
  ASSERT_TRUE(r.started);
  installer_ = r.pid;
}

int WindowRunTest::Finish(std::chrono::milliseconds limit) {
  if (installer_ <= 0) return -1;
  const pid_t pid = installer_;
  int status = 0;
  // A non-blocking waitpid is polled; status is filled only on the call that returns the pid.
  const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  installer_ = -1;
  if (!ended) {
    kill(pid, SIGKILL);
    // This blocking wait after SIGKILL reaps the child, so installer_ can safely be -1.
    waitpid(pid, &status, 0);
    return -1;
  }
  // A signal death is mapped as a shell maps it: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> WindowRunTest::WindowEvents() {
  std::vector<std::string> out;
  if (!sink_) return out;
  if (auto all = analytics_sink::ReadEvents(sink_->db_path()))
    for (auto& e : *all)
      if (e.event_code == "dt_imp" || e.event_code == "dt_imp_end" || e.event_code == "dt_clck")
        out.push_back(e.event_code + " " + e.record["card_id"] + " " + e.record["element_id"]);
  return out;
}

std::vector<std::map<std::string, std::string>> WindowRunTest::Events(const std::string& code, const std::string& card,
                                                                    const std::string& element) {
  std::vector<std::map<std::string, std::string>> out;
  for (auto& e : SinkEvents(code))
    if (e.record["card_id"] == card && e.record["element_id"] == element) out.push_back(e.record);
  return out;
}

}  // namespace kvtest
