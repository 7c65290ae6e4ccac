// The contract between the install task and the front ends: the records the task hands
// out (install state, the store's app state, the user's install control) and the callback
// interface every front end implements. OnInstallState and OnAppState may be called from
// any thread; a front end copies what it keeps and hands UI work to its own thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace installer {

// Task states; 8, 100 and 101 are final.
enum InstallTaskState : int32_t {
  kStateCreated = 0,
  kStateStarted = 1,
  kStateDownloadStart = 2,
  kStateDownloading = 3,
  kStateDownloadComplete = 4,
  kStateInstallStart = 5,
  kStateInstalling = 6,
  kStateInstalled = 7,
  kStateFinished = 8,
  kStateFailed = 100,
  kStateStopped = 101,
};

struct InstallStateRecord {
  InstallTaskState state = kStateCreated;
  std::optional<int32_t> component_type;
  std::optional<double> percent;
  std::optional<uint64_t> component_count;
};

// The store's view of an app (message 50001).
struct AppStateRecord {
  std::string app_id;
  std::string state;
  std::string progress;  // a decimal fraction 0..1 as text
  std::string completed_size;
  std::string total_size;
  std::string download_speed;
  bool is_installing_engine = false;
  std::optional<int32_t> app_type;
  std::optional<std::string> engine_name;
};

struct InstallControlRecord {
  int32_t action = 0;  // 0 resume, 1 pause, 2 stop
  std::optional<std::string> app_id;
  std::optional<std::string> source;
};

class IInstallNotify {
 public:
  virtual ~IInstallNotify() = default;
  virtual void OnInstallState(const InstallStateRecord& record) = 0;
  virtual void OnAppState(const AppStateRecord& record) = 0;
  virtual void HandleInstallState(const InstallStateRecord& record) = 0;
  virtual void HandleAppState(const AppStateRecord& record) = 0;
  virtual void OnUserInstallCtrl(const InstallControlRecord& control) = 0;
};

}  // namespace installer
