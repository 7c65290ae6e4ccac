// The installer's analytics: the client's set-up, the one path of every installer event
// (ReportEvent), the base parameters every installer event adds, and the catalogue's
// report helpers. Callable from any thread once SetupAnalytics has run (events before it
// and after ShutdownAnalytics are dropped); no report ever waits on the network.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/task_runner.h"

#include "installer/engine/install_hooks.h"
#include "installer/services/library_objects.h"

namespace installer {

using EventParams = std::map<std::string, std::string>;

// The analytics of one run: the client every installer event goes through, the background
// tasks that report with it, and the facts fixed once per run (whether it is a new install,
// the virtualization record, the image folder of the disc-type getter). The process object
// owns it and registers it as the current one (base::Current); without one, events are
// dropped. Every method is safe from any thread.
class RunAnalytics {
 public:
  RunAnalytics() = default;
  RunAnalytics(const RunAnalytics&) = delete;
  RunAnalytics& operator=(const RunAnalytics&) = delete;

  // The client of ReportEvent; nullptr before SetupAnalytics and after ShutdownAnalytics.
  std::shared_ptr<pylora::PyloraClient> client() const;
  void set_client(std::shared_ptr<pylora::PyloraClient> client);
  // Starts `body` on the run's task runner as a task that reports with the client, so that
  // Stop waits for it. 0 when the runner refused (the run is ending).
  base::TaskRunner::TaskId StartReporter(std::string name, base::TaskRunner::Body body);
  // Waits, at most `deadline` in all, for the reporter tasks to end, then stops the client
  // (UninitSDK, which waits for queued events) and drops it. A reporter still running after
  // the deadline keeps its own reference to the client, and its events are dropped.
  void Stop(std::chrono::milliseconds deadline);

  // Whether one background report has completed (events go on the caller's thread then).
  bool background_done() const { return background_done_.load(); }
  void set_background_done() { background_done_.store(true); }
  // Whether the product was missing when this run first asked; fixed by the first call.
  bool NewInstall();
  // Runs `start` the first time it is called in this run.
  void OnceVirtualizationRecord(const std::function<void()>& start) { std::call_once(virt_once_, start); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<pylora::PyloraClient> client_;
  std::vector<base::TaskRunner::TaskId> reporters_;
  std::atomic<bool> background_done_{false};
  std::once_flag virt_once_;
  std::once_flag new_install_once_;
  bool new_install_ = false;
};

// Configures and starts the run's analytics client with the installer's common parameters
// and getters (which share the run's scans), makes it the client of ReportEvent, and starts
// (once) the thread that records the virtualization state.
void SetupAnalytics(const LibraryObjects& objects);
// Waits for the tasks that report with the client (RunAnalytics::Stop, at most
// `deadline`), then stops the client, waiting up to 1000 ms for queued events, and drops it:
// later events are dropped. The client itself goes with the run's LibraryObjects.
void ShutdownAnalytics(std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));

// Until one background report has completed, each event is handed to a thread of its own;
// afterwards events are reported on the caller's thread.
void ReportEvent(const std::string& event_code, const EventParams& params);
void FillBaseEventParams(EventParams& params);

// Result reports.
void ReportStageEvent(const StageEventInfo& info);
void ReportStageFailure(int state, const std::string& result);
void ReportLaunchStore(bool launched, const std::string& protocol);
void ReportSelfUpdateStep(int step, int result);
void ReportCommonAction(const std::string& state);
void ReportError();
// The same event with the code the run ends with, which may differ from the current one.
void ReportError(int32_t error_code);
void ReportEnvStatusEvent();
// Starts ReportEnvStatusEvent on a reporter task ("env_status") of the current RunAnalytics.
void StartEnvStatusReport();

// User-interface reports for the windows.
void ReportElementExposure(bool start, const std::string& card, const std::string& element, EventParams params);
void ReportCardExposure(bool start, const std::string& card, bool automatic);
void ReportClick(const std::string& card, const std::string& element, EventParams params);
void ReportClick(const std::string& card, const std::string& element, EventParams params, bool automatic);
void ReportDialogExposure(bool start, const std::string& dialog_card, const std::string& source_card);
void ReportDialogClick(const std::string& dialog_card, const std::string& element, const std::string& source_card,
                       EventParams params);

// "code-{}-d0-{}-d1-{}-d2-{}-d3-{}" of the run's result and detail codes.
std::string ErrorCodeText();

// The static common parameters (tests and tools).
EventParams StaticCommonParams(envinfo::BackgroundScans& scans);

}  // namespace installer
