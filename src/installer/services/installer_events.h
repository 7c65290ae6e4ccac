// The installer's analytics: the client's set-up, the one path of every installer event
// (ReportEvent), the base parameters every installer event adds, and the catalogue's
// report helpers. Callable from any thread once SetupAnalytics has run (events before it
// are dropped; after ShutdownAnalytics they go to the event store); no report ever waits on
// the network.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "installer/engine/install_hooks.h"
#include "installer/services/library_objects.h"

namespace installer {

using EventParams = std::map<std::string, std::string>;

// Configures and starts the run's analytics client with the installer's common parameters
// and getters (which share the run's scans), makes it the client of ReportEvent, and starts
// (once) the thread that records the virtualization state.
void SetupAnalytics(const LibraryObjects& objects);
// Stops the client, waiting up to 1000 ms for queued events. The client stays the one of
// ReportEvent (shared with the run's LibraryObjects), so later events are stored.
void ShutdownAnalytics();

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
