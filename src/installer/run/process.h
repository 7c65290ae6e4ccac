// The installer process: one object, made first in main and destroyed last, that owns every
// long-lived object of a run and every background task, and brings them up and down in the
// fixed boot order (Initialize, the front end, Shutdown).
//
// Who owns what, and which threads use it:
//   logger      written by every thread; opened by Initialize, closed by Shutdown, destroyed
//               after every task has been joined.
//   config      the run configuration; completed on the main thread before any task starts,
//               then read by all threads.
//   record      the run's result (RunRecord): written through its methods by boot, the
//               install task and the front ends, read as snapshots by the reports.
//   locations   ProductLocations; filled on the main thread in Initialize, read-only after.
//   hooks, front_hooks
//               set on the main thread by Initialize before the front end starts, read-only
//               after; called from the install, downloader and IPC threads.
//   libraries   the lower libraries' objects of the run (analytics client, background scans,
//               screen watch, graphics detector: installer/library_objects.h); made by
//               Initialize, destroyed by Shutdown; tasks that use one hold a shared_ptr to it.
//   messenger   IPC; its receive threads and handler tasks belong to it and are joined by
//               its Shutdown, which Shutdown calls.
//   tasks       every other background thread of the run (the env_status report, the
//               virtualization record, the disc-type refresh, diagnosis, the first analytics
//               event, the install thread), stopped and joined when the process object ends.
//   toasts      the desktop notifications; sent on a task of `tasks`, drained by Shutdown
//               before the log closes.
//   ipc state, analytics, diagnosis, self-update, env info source
//               the run's state of the services (installer_ipc.h, installer_events.h,
//               diagnosis.h, self_update.h, env_info_object.h): what they keep between
//               calls lives here, so that two process objects share none of it. Shutdown
//               joins the tasks that report with the analytics client before it drops the
//               client.
//   instance mutex, crash fd
//               main thread; the crash fd is also written by the fatal-signal handler.
// Settings are read from the registry store on every call (base::settings); there is no
// snapshot to own.
//
// Access: each of logger, config, record, locations, hooks, front hooks, messenger, tasks and the
// services' state is
// registered as the current one of its kind (base::Current) for this object's lifetime and
// cleared when it ends. Passing references instead would thread them through most functions
// of the stages, the event builders and every log line; the registration keeps one owner and
// one lifetime, and tests make a Process (or register the parts they need) instead of
// resetting globals.
//
// The stop rule lets the install thread run on when it ignores a stop for 3 s (result 103);
// that thread owns the Install task it runs, and everything else it touches is owned here.
// If it is still running when this object ends, the destructor ends the process (see there)
// instead of destroying what it uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/current.h"
#include "base/logger.h"
#include "base/task_runner.h"
#include "installer/run/global_config.h"
#include "installer/run/run_record.h"
#include "installer/engine/install_hooks.h"
#include "installer/engine/install_wrapper.h"
#include "installer/services/library_objects.h"
#include "installer/engine/product_locations.h"
#include "installer/services/diagnosis.h"
#include "installer/services/env_info_object.h"
#include "installer/services/installer_events.h"
#include "installer/services/installer_ipc.h"
#include "installer/services/self_update.h"
#include "installer/services/toast.h"
#include "ipc/messenger.h"
#include "platform/named_mutex.h"
#include "platform/owned_files.h"
#include "platform/process.h"
#include "skinui/skin.h"

namespace installer {

class Process {
 public:
  // Registers the parts; touches nothing outside the process.
  Process();
  // Stops and joins the background tasks (up to kTaskDeadline), then ends the parts in
  // reverse order. Ends the process instead when a task the stop rule let go still runs.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  static constexpr std::chrono::milliseconds kTaskDeadline{5000};

  // The process entry: arguments, Initialize, the front end, Shutdown; returns the exit
  // code. A run without administrator rights outside a sandbox root goes to
  // RunWithoutRights instead. Main thread.
  int RunInstaller(int argc, const char* const* argv);
  // Brings the run up. False: stop now (another installer runs, or this one handed over to
  // a newer installer). A second call does not reopen the log or register IPC again.
  bool Initialize();
  // Tears down in reverse; runs once, on either path.
  void Shutdown();

  base::Logger& logger() { return logger_; }
  GlobalConfig& config() { return config_; }
  RunRecord& record() { return record_; }
  ProductLocations& locations() { return locations_; }
  InstallHooks& hooks() { return hooks_; }
  FrontEndHooks& front_hooks() { return front_hooks_; }
  ipc::Messenger& messenger() { return messenger_; }
  base::TaskRunner& tasks() { return tasks_; }
  Toasts& toasts() { return toasts_; }
  SelfUpdateState& self_update() { return self_update_; }
  DiagnosisState& diagnosis() { return diagnosis_; }
  RunAnalytics& analytics() { return analytics_; }

  // Whether this process can show windows: a display (DISPLAY or WAYLAND_DISPLAY) is set.
  static bool HasDisplay();
  // Starts the window toolkit on this (the main) thread for a windowed run; false, with
  // nothing started, when there is no display or the toolkit cannot start. Once per process;
  // the toolkit stops in Shutdown. On failure `why` says which display answered what (or
  // that none is set).
  bool StartWindowToolkit(std::string* why = nullptr);

 private:
  void LogLoopStats() const;
  // Declaration order is construction order; every part outlives the tasks (declared last).
  // When this object was made, at the start of main (steady clock), for the window's timings.
  const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  base::Logger logger_;
  base::Current<base::Logger>::Scope logger_scope_{logger_};
  GlobalConfig config_;
  base::Current<GlobalConfig>::Scope config_scope_{config_};
  RunRecord record_;
  base::Current<RunRecord>::Scope record_scope_{record_};
  ProductLocations locations_;
  base::Current<ProductLocations>::Scope locations_scope_{locations_};
  InstallHooks hooks_;
  base::Current<InstallHooks>::Scope hooks_scope_{hooks_};
  FrontEndHooks front_hooks_;
  base::Current<FrontEndHooks>::Scope front_hooks_scope_{front_hooks_};
  // Before the messenger: the handlers it registers run on the messenger's threads.
  InstallerIpc ipc_;
  base::Current<InstallerIpc>::Scope ipc_scope_{ipc_};
  ipc::Messenger messenger_;
  base::Current<ipc::Messenger>::Scope messenger_scope_{messenger_};
  RunAnalytics analytics_;
  base::Current<RunAnalytics>::Scope analytics_scope_{analytics_};
  DiagnosisState diagnosis_;
  base::Current<DiagnosisState>::Scope diagnosis_scope_{diagnosis_};
  SelfUpdateState self_update_;
  base::Current<SelfUpdateState>::Scope self_update_scope_{self_update_};
  EnvInfoSource env_info_;
  base::Current<EnvInfoSource>::Scope env_info_scope_{env_info_};
  // Reaps the programs this run starts to run on their own (the newer installer).
  platform::ChildReaper reaper_;
  base::Current<platform::ChildReaper>::Scope reaper_scope_{reaper_};
  // The skin package the windows are built from (set by Initialize, used on the main thread).
  skinui::Skin skin_;
  skinui::Skin::Scope skin_scope_{skin_};

  std::once_flag log_once_, init_once_, shutdown_once_;
  std::unique_ptr<LibraryObjects> libraries_;             // from Initialize to Shutdown
  std::unique_ptr<platform::NamedMutex> instance_mutex_;  // held from Initialize to Shutdown
  platform::UniqueFd crash_fd_;                           // the log, for the crash line
  // Not kSuccess: Initialize stopped for a fault, and this is the run's result.
  InstallResult start_failure_ = InstallResult::kSuccess;
  InstallResult exit_code_ = InstallResult::kSuccess;
  bool toolkit_started_ = false;

  base::TaskRunner tasks_;
  base::Current<base::TaskRunner>::Scope tasks_scope_{tasks_};
  Toasts toasts_{tasks_};
  base::Current<Toasts>::Scope toasts_scope_{toasts_};
};

}  // namespace installer
