// The front ends' common base (InstallWrapper): owns the install task and its thread, takes
// the store's install controls, and exits in order (stop the task, wait at most 3 s). And
// the front end without a window (InstallSilent), which runs the task, pulls the store up,
// and creates the store shortcuts.
// Exec runs on the main thread; OnInstallState/OnUserInstallCtrl come from the install,
// downloader and IPC threads; Exit is safe from any thread. The install thread is a task of
// the process's runner and shares ownership of the Install task it runs, so a thread that
// Exit lets go (result 103) never runs on a task this wrapper destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/task_runner.h"
#include "installer/engine/install.h"
#include "installer/engine/install_notify.h"
#include "installer/engine/install_result.h"
#include "installer/run/global_config.h"
#include "installer/run/run_record.h"

namespace installer {

class InstallWrapper : public IInstallNotify, public std::enable_shared_from_this<InstallWrapper> {
 public:
  // The front end of the run configured by `config`, whose result it keeps in `record`; both
  // must outlive it.
  InstallWrapper(GlobalConfig& config, RunRecord& record) : config_(config), record_(record) {}
  ~InstallWrapper() override;

  void SetTask(std::shared_ptr<Install> task);
  Install* task() const { return task_.get(); }
  void OnUserInstallCtrl(const InstallControlRecord& control) override;
  virtual void Exec() = 0;
  virtual void Exit();
  // The person ended the run (cancel, a confirmed quit): Exit, and when the install had not
  // started yet the run ends with kStoppedByUser.
  void ExitByPerson();
  // Ends the run's reporting: the first call fixes the code the process exits with (the one
  // Exit chose for an abandoned task, else the run's result code) and, when it is not
  // kSuccess, reports the run's one final error event with it. Later calls return the same
  // code. A run the person ended before the install started reports no error event: nothing
  // failed, and nothing was installed.
  InstallResult FinishRun();
  // The run's last step, after the front end's shortcuts: when this run's task installed the
  // product, writes the completion mark (ProductLocations::MarkInstallComplete).
  void MarkProductComplete();

 protected:
  // Starts the task's Run on the runner; false when the runner refused (it is stopping).
  bool StartInstallThread();
  // Exit's steps (stop, wait at most 3 s for the task's final state, join) with `answer`
  // called about every 20 ms while it waits, so that the calling thread's event loop keeps
  // answering. `answer` must not call Exit.
  void ExitAnswering(const std::function<void()>& answer);
  GlobalConfig& config_;
  RunRecord& record_;
  std::atomic<bool> exit_flag_{false};
  // Set when Exit gave up waiting for the task; kSuccess until then.
  std::atomic<InstallResult> abandoned_code_{InstallResult::kSuccess};
  std::once_flag finish_once_;
  InstallResult final_code_ = InstallResult::kSuccess;
  std::shared_ptr<Install> task_;
  base::TaskRunner* runner_ = nullptr;         // the runner the install thread was started on
  base::TaskRunner::TaskId install_thread_ = 0;  // 0: none, or already joined or let go
  bool install_thread_started_ = false;                 // under exit_mu_
  std::atomic<bool> stopped_before_start_{false};
  std::mutex exit_mu_;
};

class InstallSilent : public InstallWrapper {
 public:
  using InstallWrapper::InstallWrapper;
  void Exec() override;
  // Also wakes Exec, whichever thread asked for the exit.
  void Exit() override;
  void OnInstallState(const InstallStateRecord& record) override { HandleInstallState(record); }
  void OnAppState(const AppStateRecord&) override {}
  void HandleInstallState(const InstallStateRecord& record) override;
  void HandleAppState(const AppStateRecord&) override {}

 private:
  void SetExitFlag();
  void DrawProgressLine(const InstallStateRecord& record);

  std::mutex silent_mu_;
  std::condition_variable silent_cv_;
  bool tty_ = false;
  std::mutex line_mu_;
  std::chrono::steady_clock::time_point speed_at_{};
  double speed_percent_ = 0;
  double bytes_per_second_ = 0;
};

// Hooks for what the silent front end reports and hands over (analytics, store pull-up).
struct FrontEndHooks {
  std::function<void(const std::string& state)> common_action;  // "start" / "complete"
  std::function<void(int32_t error_code)> dt_error;
  std::function<void()> pull_up_store;
};
FrontEndHooks& FrontHooks();

// Store shortcuts after a run configured by `config` (desktop once per user, Start menu
// every time).
void CreateShortcutsAfterRun(const GlobalConfig& config);
// place: 2 desktop, 4 Start menu. True when the shortcut file was written.
bool CreateStoreShortcut(int from);
inline constexpr const char* kDesktopLinkMarkValue = "pczeb.sdk.desktop_link.mark";

}  // namespace installer
