// The install task: fetches the release's components, downloads each archive with the
// segmented downloader (watchdog, retries, fallback transport, MD5 checks), unpacks it with
// the extraction plugin, runs its Setup.exe, and writes the product's registry entries,
// while reporting progress to the front end (IInstallNotify), to the SDK host (state
// reports) and to analytics (stage events).
//
// Each step returns a StepResult; a failing stage ends through BadExit, which copies the
// result into the run record once, on the task's thread. Nothing here throws.
//
// Run() executes on one worker thread. Stop(), Pause() and Resume() may be called from any
// thread; they only change the control value and the downloader's flags. State changes to a
// final state happen under the state mutex with a broadcast (see WaitForFinalState).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "installer/engine/install_hooks.h"
#include "installer/engine/install_notify.h"
#include "installer/engine/install_result.h"
#include "installer/run/global_config.h"
#include "installer/run/run_record.h"
#include "installer/engine/repair.h"
#include "net/update_data.h"
#include "platform/file.h"
#include "platform/file_identity.h"
#include "platform/owned_files.h"
#include "segdl/result.h"

namespace segdl {
class Downloader;
}

namespace installer {

class InstallImpl {
 public:
  virtual ~InstallImpl() = default;
  virtual InstallResult Run() = 0;
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
};

class Install : public InstallImpl {
 public:
  // The task reads the run's configuration `config` (and writes the version, times and
  // experiment id the update service answers into it), records its outcome in `record` and
  // reaches the rest of the program through `hooks`. Every local file the task reads or
  // writes (archives, the downloader's files, the extraction plugin) goes through `files`.
  // All four must outlive the task.
  Install(GlobalConfig& config, RunRecord& record, const InstallHooks& hooks, std::weak_ptr<IInstallNotify> notify = {},
          platform::Files& files = platform::DefaultFiles());
  ~Install() override;
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

  InstallResult Run() override;
  void Stop() override;
  void Pause() override;
  void Resume() override;

  static bool IsFinalState(InstallTaskState state) {
    return state == kStateFinished || state == kStateFailed || state == kStateStopped;
  }
  InstallTaskState state() const { return state_.load(); }
  GlobalConfig& config() const { return config_; }
  RunRecord& record() const { return record_; }
  // Waits until the task is in a final state; false on time-out.
  bool WaitForFinalState(std::chrono::milliseconds timeout);
  void SetNotify(std::weak_ptr<IInstallNotify> notify);

  // Stages and their steps (public for tests and the front ends). A stage's failure has been
  // through BadExit when it returns.
  StepResult DownloadStage();
  StepResult InstallStage();
  StepResult RequestCompInfo();
  // True when every archive is present with its MD5; wrong ones are deleted.
  bool CheckComponentCache();
  StepResult Download();
  StepResult DoDownload(const std::filesystem::path& path, const data::Component& component);
  segdl::Result DownloadWithRetry(const std::filesystem::path& path, const data::Component& component);
  bool SpeedBasedRetryStrategy(int64_t speed);
  StepResult SetPreRegistry();
  StepResult ReleaseUnzipTool();
  StepResult InstallComps();
  // A repair run's first step: checks every installed file against its manifest, says what
  // it found, and keeps the result for the plan. True when there is nothing to repair.
  bool CheckForRepair();
  // Keeps only the components the repair sets up again (after RequestCompInfo).
  void ApplyRepairPlan();
  // Records the manifest of a component whose setup just succeeded.
  void RecordManifest(const data::Component& component);
// kDataFolderRefused when `dir` (made when missing) or a folder above it, down from the data
// folder, belongs to another user or is open to others.
StepResult CheckDataFolder(const std::filesystem::path& dir);
// Opens the component's archive for the unpack: the file this run's download hashed, when it
// is provably unchanged since, else any regular file there whose MD5 is then checked on that
// descriptor (the log's "archive check:" line says which, and why).
StepResult OpenCheckedArchive(const data::Component& component, platform::UniqueFd* archive);
  StepResult UnzipComponent(const data::Component& component, const std::filesystem::path& directory);
  StepResult CheckComponentFiles(const data::Component& component, const std::filesystem::path& directory);
  StepResult ExecuteSetup(const std::filesystem::path& directory);
  StepResult WaitForFileLanded(const std::vector<std::filesystem::path>& paths);
  StepResult SetPostRegistry();
  void WriteUninstallEntry();
  void SetAutoStartSwitches();
  // Ends the run with `result`: records it in the run record, deletes the product keys and
  // moves to state 100 (101 for kStoppedByUser). Returns `result`.
  StepResult BadExit(const std::string& message, StepResult result);

  // True once this task's install stage finished every one of its steps; any thread.
  bool installed_product() const { return installed_product_.load(); }
  const std::vector<data::Component>& components() const { return components_; }
  uint64_t total_size() const { return total_size_; }
  std::filesystem::path ArchivePath(const data::Component& c) const;
  std::filesystem::path UnpackDir(const data::Component& c) const;
  std::filesystem::path unpack_library_path() const { return unpack_library_path_; }
  // The component being downloaded or installed now ("" between components); any thread.
  std::string current_component() const;

 private:
  void Notify(const InstallStateRecord& record);
  void SetFinalState(InstallTaskState state);
  void ReportDownloadProgress(const data::Component& component, double percent);
  void StoreDuration();
  bool IsStopped();
  // Sleeps `pause` unless the run is stopped first; false when stopped.
  bool WaitUnlessStopped(std::chrono::milliseconds pause);
  void SetCurrentComponent(const std::string& name);
  // Records that this run's download of `component` hashed to `md5` (the expected MD5), with
  // the identity of the file it left when that file lies in folders only we may write.
  void RememberHashedArchive(const data::Component& component, const std::string& md5);

  enum class Control { kRunning, kPaused, kStopped };

  GlobalConfig& config_;
  RunRecord& record_;
  const InstallHooks& hooks_;
  platform::Files& files_;
  std::atomic<InstallTaskState> state_{kStateCreated};
  std::mutex control_mu_;
  std::condition_variable control_cv_;
  Control control_ = Control::kRunning;
  std::mutex state_mu_;
  std::condition_variable state_cv_;
  std::mutex notify_mu_;
  std::weak_ptr<IInstallNotify> notify_;

  mutable std::mutex component_mu_;
  std::string current_component_;
  std::vector<data::Component> components_;
  bool components_known_ = false;  // RequestCompInfo filled components_ (possibly empty)
  std::optional<InstalledCheck> repair_check_;
  std::filesystem::path unpack_library_path_;
  uint64_t total_size_ = 0;
  uint64_t done_size_ = 0;
  bool answer_from_cache_ = false;
  std::atomic<bool> pause_pending_{false};
  std::atomic<bool> installed_product_{false};

  std::mutex downloader_mu_;
  std::unique_ptr<segdl::Downloader> downloader_;
  std::shared_future<segdl::Result> download_future_;
  std::atomic<bool> downloading_{false};
  // MD5 of the archive the last successful segmented download produced, hashed while it
  // arrived; empty when the archive came another way.
  std::mutex digest_mu_;
  std::string download_md5_;
  // What this run's download of each archive hashed (by component name), and the identity of
  // the file it left behind, taken in folders only we may write; the unpack reads an archive
  // again unless it opens that very file, unchanged. `reason` says why no identity was taken.
  // Task thread only.
  struct HashedArchive {
    std::string md5;
    std::optional<platform::FileIdentity> identity;
    std::string reason;
  };
  std::map<std::string, HashedArchive> hashed_archives_;

  // Watchdog and progress state of the download running now.
  std::atomic<double> stall_bonus_{0};
  int zero_speed_count_ = 0;
  int nudge_count_ = 0;
  int64_t last_speed_ = 0;
  std::atomic<bool> restart_requested_{false};
  std::mutex progress_mu_;
  bool progress_clock_started_ = false;
  std::chrono::steady_clock::time_point last_progress_;
};

}  // namespace installer
