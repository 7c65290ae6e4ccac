/*
 * Runs one install task. A download stage gets the component list and fetches each component's
 * archive; an install stage unpacks each archive, runs its setup and writes the product's registry
 * values. Run picks the stages from install_action. Each step returns a StepResult, and the first
 * failure goes through BadExit, which records it, deletes the product keys and sends the stopped
 * or failed events. Stop, Pause and Resume may come from other threads: they change control_ under
 * control_mu_ and drive the shared downloader under downloader_mu_, while the steps' waits wake on
 * control_cv_. A hash taken during the download is kept together with the file's identity, so
 * unpacking can skip a second read when the file is unchanged.
 */
#include "installer/engine/install.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/hash.h"
#include "base/logger.h"
#include "base/reg_helpers.h"
#include "base/settings.h"
#include "base/text.h"
#include "installer/engine/command_line.h"
#include "installer/run/global_config.h"
#include "installer/engine/install_hooks.h"
#include "installer/engine/polkit_action.h"
#include "installer/engine/product_locations.h"
#include "installer/engine/unpacker.h"
#include "platform/owned_files.h"
#include "platform/fresh_files.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "segdl/downloader.h"
#include "segdl/target_file.h"

namespace installer {
namespace fs = std::filesystem;
using base::reg::kHKCU;
using base::reg::kHKLM;
using namespace std::chrono_literals;

namespace {

// libcurl's global set-up belongs to the process, not to a run: it is made once, before the
// first task's transfers, and never undone while threads may still use it.
std::once_flag g_curl_once;

// Nanoseconds are divided by 100, so one second is 10,000,000 ticks. start_time and duration both
// use this unit.
int64_t NowTicks() {  // 100-ns units since the epoch
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count() / 100;
}

// Does nothing when the host set no state_report hook. Callers pass byte counts as decimal
// strings, or nothing.
void SendStateReport(const InstallHooks& hooks, const std::string& name, double progress = 0, std::string completed = {},
                     std::string total = {}) {
  if (auto& f = hooks.state_report) f(StateReport{name, progress, std::move(completed), std::move(total)});
}

void SendStageEvent(const InstallHooks& hooks, StageEvent e, InstallResult result) {
  if (auto& f = hooks.stage_event) f(StageEventInfo{e, result});
}

// The component filter of a run without --full-install.
bool KeepComponent(const data::Component& c, const GlobalConfig& cfg) {
  // Store components are always kept. Box and image components are kept only when engine_type is
  // 1, fennrun ones only for engine_type 2 or client_type 4, and any other type is dropped.
  switch (c.type) {
    case kComponentStore: return true;
    case kComponentBox:
    case kComponentImage: return cfg.engine_type == 1;
    case kComponentFennrun: return cfg.engine_type == 2 || cfg.client_type == 4;
    default: return false;
  }
}

// Component names become file and folder names: they must be one plain path element.
bool IsSafeComponentName(const std::string& name) {
  // Names that are empty, "." or ".." are refused, and so is any separator of either platform, so
  // "name.7z" and the unpack folder stay inside their parent folder.
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  // Any ".." inside a name is refused too, so "a..b" fails even though it is a single element.
  if (name.find("..") != std::string::npos) return false;
  return name.find('\0') == std::string::npos;
}

std::string ArchiveMd5(platform::Files& files, const fs::path& p) {
  // A file that cannot be hashed gives an empty string, which never matches a non-empty expected
  // md5.
  return base::ToUpperAscii(segdl::HashFile(files, p.string(), base::HashKind::kMd5).value_or(""));
}

bool Exists(platform::Files& files, const fs::path& p) {
  int64_t size = 0;
  // A path counts as present only when its size can be read, so any failing size query counts as
  // missing.
  return files.FileSize(p, &size).ok();
}

// The trusted folder above `dir`: the one that holds the data folder `data_dir` when `dir`
// lies in it (every folder from the data folder down is then checked), else `dir`'s parent.
fs::path DataFolderBase(const fs::path& data_dir, const fs::path& dir) {
  // Example: with data_dir /d/data and dir /d/data/Component/x, the relative path starts with
  // "Component", so /d is returned. With dir /tmp/x it starts with "..", so /tmp is returned. When
  // dir is data_dir itself the relative path is ".", which also returns /d.
  const fs::path data = data_dir.lexically_normal();
  const fs::path inside = dir.lexically_normal().lexically_relative(data);
  if (!data.empty() && !inside.empty() && *inside.begin() != "..") return data.parent_path();
  return dir.lexically_normal().parent_path();
}

// Opens the archive at `path` only when nobody but us can have written it: every folder from
// the trusted base down is ours and closed to others, and the file is ours with a single link
// and no write for others. Otherwise an invalid descriptor, and `why` says what failed.
platform::UniqueFd OpenPrivateArchive(const fs::path& data_dir, const fs::path& path, std::string* why) {
  platform::FileStatus status;
  // The file is then opened relative to the folder's descriptor, so the file that is checked lies
  // in the very folder that was checked.
  platform::UniqueFd folder = platform::OpenPrivateDir(DataFolderBase(data_dir, path.parent_path()), path.parent_path(), &status);
  if (!folder.valid()) {
    *why = "its folders are not ours alone (" + status.message + ")";
    return {};
  }
  platform::UniqueFd file = platform::OpenOwnFileAt(folder.get(), path.filename().string(), &status);
  // `why` is written only on a failure; on success it keeps whatever the caller put in it.
  if (!file.valid()) *why = "the file is not ours alone (" + status.message + ")";
  return file;
}

bool RemoveTreeWithRetries(platform::Files& files, const fs::path& dir) {
  // Ten tries with a 50 ms sleep after each failure, so a folder that never goes away costs about
  // half a second before false comes back.
  for (int i = 0; i < 10; ++i) {
    if (files.RemoveTree(dir).ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

Install::Install(GlobalConfig& config, RunRecord& record, const InstallHooks& hooks, std::weak_ptr<IInstallNotify> notify,
                 platform::Files& files)
    : config_(config), record_(record), hooks_(hooks), files_(files), notify_(std::move(notify)) {
  // curl_global_init runs once per process, however many Install objects are built, and always
  // before this object can make a downloader.
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_ALL); });
  // Only the path: the folder is made when the library is released, not before.
  unpack_library_path_ = ProductLocations::Current().TempProductDir(kTempRoot) / "install-resources" / "7za.dll";
}

Install::~Install() {
  // Stopping first cancels a running transfer and waits for it before the downloader is taken
  // away.
  Stop();
  std::unique_ptr<segdl::Downloader> downloader;
  {
    std::lock_guard lk(downloader_mu_);
    // Moving the downloader out under the lock leaves downloader_ null for any thread that takes
    // the lock afterwards.
    downloader = std::move(downloader_);
  }
  // Destroyed outside the lock: its sampler threads may still be in our callbacks.
  downloader.reset();
}

void Install::SetNotify(std::weak_ptr<IInstallNotify> notify) {
  // The listener is held weakly, so once it is destroyed Notify simply skips it.
  std::lock_guard lk(notify_mu_);
  notify_ = std::move(notify);
}

void Install::Notify(const InstallStateRecord& record) {
  std::shared_ptr<IInstallNotify> n;
  {
    std::lock_guard lk(notify_mu_);
    // The pointer is taken under notify_mu_, but the callback runs outside the lock, so a listener
    // may call SetNotify from inside it.
    n = notify_.lock();
  }
  if (n) n->OnInstallState(record);
}

void Install::SetFinalState(InstallTaskState state) {
  {
    std::lock_guard lk(state_mu_);
    // The state is stored under state_mu_ before the wake-up, so a waiter cannot miss the change
    // between its check and its wait.
    state_ = state;
  }
  state_cv_.notify_all();
}

bool Install::WaitForFinalState(std::chrono::milliseconds timeout) {
  std::unique_lock lk(state_mu_);
  // Returns true at once if the state is already final, and false when the timeout passes while
  // the state is still not final.
  return state_cv_.wait_for(lk, timeout, [&] { return IsFinalState(state_.load()); });
}

void Install::StoreDuration() {
  GlobalConfig& cfg = config_;
  cfg.duration = NowTicks() - cfg.start_time;
}

bool Install::IsStopped() {
  std::lock_guard lk(control_mu_);
  return control_ == Control::kStopped;
}

bool Install::WaitUnlessStopped(std::chrono::milliseconds pause) {
  std::unique_lock lk(control_mu_);
  // True when the whole pause passed without a stop. False as soon as Stop is called, and at once
  // if the run is already stopped, so callers treat false as a cancel.
  return !control_cv_.wait_for(lk, pause, [&] { return control_ == Control::kStopped; });
}

void Install::SetCurrentComponent(const std::string& name) {
  // The run record is told outside component_mu_. The copy kept here is what current_component()
  // returns to other threads.
  record_.SetCurrentComponent(name);
  std::lock_guard lk(component_mu_);
  current_component_ = name;
}

std::string Install::current_component() const {
  std::lock_guard lk(component_mu_);
  return current_component_;
}

InstallResult Install::Run() {
  GlobalConfig& cfg = config_;
  // Every exit path measures its duration from the start_time set here.
  state_ = kStateStarted;
  cfg.start_time = NowTicks();
  if (cfg.show_install_tips && hooks_.toast)
    hooks_.toast(fmt::format("{}开始下载", "MarovinZebmart"), fmt::format("{}将为您在电脑上启动手机软件，请稍候", "MarovinZebmart"));
  Notify({kStateStarted});
  // A repair that finds nothing to fix finishes at once, with repair_outcome 1 and no download or
  // install. A download-only action (1) never checks. When the check finds work, it leaves
  // repair_check_ set for the later steps.
  if (cfg.repair && cfg.install_action != 1 && CheckForRepair()) {
    cfg.repair_outcome = 1;
    StoreDuration();
    SetFinalState(kStateFinished);
    Notify({kStateFinished});
    StepDone(hooks_, "task-finished");
    return InstallResult::kSuccess;
  }
  StepResult r;
  // 0 downloads and then installs, 1 only downloads, and 2 only installs from archives left by an
  // earlier run.
  switch (cfg.install_action) {
    case 0:
      r = DownloadStage();
      if (r.ok()) r = InstallStage();
      break;
    case 1: r = DownloadStage(); break;
    case 2: r = InstallStage(); break;
    default: break;
  }
  // Each failing stage has already been through BadExit, which stored the duration, set the final
  // state and sent the events, so only the code is returned.
  if (!r.ok()) return r.code;
  StoreDuration();
  SetFinalState(kStateFinished);
  Notify({kStateFinished});
  StepDone(hooks_, "task-finished");
  return InstallResult::kSuccess;
}

void Install::Stop() {
  {
    std::lock_guard lk(control_mu_);
    // kStopped is final: Pause and Resume return early from now on.
    control_ = Control::kStopped;
  }
  control_cv_.notify_all();
  std::shared_future<segdl::Result> running;
  {
    std::lock_guard lk(downloader_mu_);
    // Only a transfer in progress is stopped and waited for. The future is copied under the lock
    // and waited on outside it, so the download thread can take downloader_mu_ to clear
    // downloading_.
    if (downloader_ && downloading_) {
      downloader_->stop();
      running = download_future_;
    }
  }
  if (running.valid()) running.wait();
}

void Install::Pause() {
  {
    std::lock_guard lk(control_mu_);
    // A stopped run stays stopped.
    if (control_ == Control::kStopped) return;
    control_ = Control::kPaused;
  }
  std::lock_guard lk(downloader_mu_);
  if (downloader_ && downloading_) {
    downloader_->pause();
    // pause_pending_ makes the next progress callback send a single "paused" report.
    pause_pending_ = true;
  }
}

void Install::Resume() {
  {
    std::lock_guard lk(control_mu_);
    if (control_ == Control::kStopped) return;
    control_ = Control::kRunning;
  }
  // Wakes DoDownload, which waits here before its next component, and lets it continue.
  control_cv_.notify_all();
  std::lock_guard lk(downloader_mu_);
  if (downloader_ && downloading_) downloader_->resume();
}

StepResult Install::BadExit(const std::string& message, StepResult result) {
  KLOG("{}", message);
  // The one place the run record gets the failure: the events and the front ends below read it.
  record_.Record(result);
  const std::string key = ProductLocations::Current().ProductKey();
  // Both product keys are deleted on every failure, a user stop included.
  base::reg::DeleteTree(kHKLM, key);
  base::reg::DeleteTree(kHKCU, key);
  StoreDuration();
  // The stage is told by state_: any value below kStateInstallStart means the failure happened
  // while downloading.
  const bool download_stage = state_.load() < kStateInstallStart;
  const StageEvent completion = download_stage ? StageEvent::kDownloadComplete : StageEvent::kInstallComplete;
  // A user stop sends "removed" and ends as stopped; any other code sends the stage's own error
  // name and ends as failed.
  if (result.code == InstallResult::kStoppedByUser) {
    SendStateReport(hooks_, "removed");
    SendStageEvent(hooks_, completion, result.code);
    SetFinalState(kStateStopped);
    Notify({kStateStopped});
  } else {
    SendStateReport(hooks_, download_stage ? "error" : "InstallError");
    SendStageEvent(hooks_, completion, result.code);
    SetFinalState(kStateFailed);
    Notify({kStateFailed});
  }
  return result;
}

fs::path Install::ArchivePath(const data::Component& c) const { return config_.download_directory / (c.name + ".7z"); }

fs::path Install::UnpackDir(const data::Component& c) const { return config_.data_dir / "Component" / c.name; }

// ---------------------------------------------------------------------------------------
// Download stage

StepResult Install::DownloadStage() {
  GlobalConfig& cfg = config_;
  // state_ is set before any step, so BadExit reports a failure here as a download failure.
  state_ = kStateDownloadStart;
  SendStateReport(hooks_, "INIT");
  SendStageEvent(hooks_, StageEvent::kDownloadStart, InstallResult::kSuccess);
  if (StepResult r = RequestCompInfo(); !r.ok()) return BadExit("request compinfo fail", std::move(r));
  KLOG("request compinfo success");
  // The repair plan narrows components_ to the components that must be set up again, before the
  // cache check and the download use the list.
  if (cfg.repair) ApplyRepairPlan();
  if (cfg.install_action == 0 && !cfg.sdk_product.empty() && hooks_.stop_downloader_query) {
    // The hook runs on its own thread, which is joined at once, so this thread blocks until it
    // returns. The reference to cfg stays valid because of that join.
    std::thread([this, &cfg] { hooks_.stop_downloader_query(cfg.channel_id); }).join();
  }
  // When every archive is present with the right md5, nothing is downloaded; an empty list also
  // counts as complete. Otherwise Download fetches the rest. Archives with a wrong md5 were
  // already deleted by the check.
  StepResult r = CheckComponentCache() ? StepResult::Ok() : Download();
  if (!r.ok()) return BadExit("download fail", std::move(r));
  KLOG("download success");
  state_ = kStateDownloadComplete;
  SendStateReport(hooks_, "complete");
  SendStageEvent(hooks_, StageEvent::kDownloadComplete, InstallResult::kSuccess);
  return r;
}

StepResult Install::RequestCompInfo() {
  // A repair's plan may leave no component to set up again: that list is final too.
  if (!components_.empty() || (components_known_ && repair_check_)) return StepResult::Ok();
  GlobalConfig& cfg = config_;
  const bool sdk = !cfg.sdk_product.empty();
  const uint64_t key = cfg.channel_id;
  std::optional<data::ClientUpdateInfo> answer;
  // Without a component list there is nothing to install: a source that gives no reason (an
  // install-only run that finds no stored answer) must not let the run end as a success.
  StepResult failure = StepResult::Fail(InstallResult::kUpdateAnswerUnusable);
  // The download stage tries the cache first for SDK runs and then the service. The install stage
  // reads only the cache, and only for SDK runs.
  if (state_.load() == kStateDownloadStart) {
    if (sdk && hooks_.load_cached_answer) answer = hooks_.load_cached_answer(key);
    if (!answer && hooks_.request_update_info) {
      UpdateInfoResult q =
          hooks_.request_update_info([this](std::chrono::milliseconds pause) { return WaitUnlessStopped(pause); });
      answer = std::move(q.info);
      // The service's failure replaces the default reason only when it gave no answer.
      if (!answer && !q.result.ok()) failure = std::move(q.result);
    }
    // Only SDK runs store the answer, keyed by channel id.
    if (sdk && answer && hooks_.store_cached_answer) hooks_.store_cached_answer(key, *answer);
  } else if (state_.load() == kStateInstallStart) {
    if (sdk && hooks_.load_cached_answer) {
      answer = hooks_.load_cached_answer(key);
      // answer_from_cache_ makes a successful install delete the cached answer.
      if (answer) answer_from_cache_ = true;
    }
  }
  if (!answer) return failure;

  std::vector<data::Component> kept;
  for (auto& c : answer->components)
    if (cfg.full_install || KeepComponent(c, cfg)) kept.push_back(c);
  for (auto& c : kept) {
    // Every kept name is checked before anything changes, so one bad name rejects the whole answer
    // and leaves components_ and main_version untouched.
    if (!IsSafeComponentName(c.name)) {
      KLOG("refused component name from the update service: {}", c.name);
      return StepResult::Fail(InstallResult::kUpdateAnswerUnusable, 0, c.name);
    }
  }
  cfg.main_version = answer->version;
  components_ = std::move(kept);
  components_known_ = true;
  // total_size_ is the denominator of every progress fraction.
  total_size_ = 0;
  for (auto& c : components_) total_size_ += c.size;
  return StepResult::Ok();
}

bool Install::CheckComponentCache() {
  bool all = true;
  for (auto& c : components_) {
    fs::path p = ArchivePath(c);
    if (!Exists(files_, p)) {
      all = false;
      continue;
    }
    std::string md5 = ArchiveMd5(files_, p);
    // A mismatched archive is deleted, so Download fetches it again instead of taking it as
    // present.
    if (!base::EqualsIgnoreCase(md5, c.md5)) {
      files_.Remove(p);
      all = false;
      continue;
    }
    KLOG("{} already download md5 {}", c.name, c.md5);
    segdl::RemoveDownloadLeftovers(files_, p.string());
  }
  return all;
}

StepResult Install::Download() {
  GlobalConfig& cfg = config_;
  {
    std::lock_guard lk(downloader_mu_);
    // The downloader is made once per Install and reused for every component and every retry.
    if (!downloader_) {
      segdl::Options o;
      o.ca_file = base::settings::Get(base::settings::kCaFile);
      o.files = &files_;
      // The archive is hashed while it downloads, so that its check costs no second read.
      o.running_hash_type = segdl::HashType::kMd5;
      // digest_mu_ guards download_md5_, which Download clears and reads on its own thread.
      o.digest_functor = [this](const std::string& hex) {
        std::lock_guard lk(digest_mu_);
        download_md5_ = hex;
      };
      // A resumed download whose saved hash state cannot be used reads its first part again.
      o.digest_notice_functor = [](const std::string& why) { KLOG("archive check: {}", why); };
      downloader_ = std::make_unique<segdl::Downloader>(o);
    }
    if (!downloading_) {
      // hardware_concurrency returns 0 when it is unknown, so at least one thread is used. Above
      // 100, the downloader's thread count is left as it is.
      int n = static_cast<int>(std::thread::hardware_concurrency());
      if (n < 1) n = 1;
      if (n <= 100) downloader_->setThreadNum(n);
    }
  }
  // A download folder that belongs to someone else stops the run before any archive is written
  // into it.
  if (StepResult r = CheckDataFolder(cfg.download_directory); !r.ok()) return r;
  files_.CreateDir(cfg.download_directory);
  for (auto& c : components_) {
    KLOG("start download {}", c.name);
    SetCurrentComponent(c.name);
    fs::path p = ArchivePath(c);
    // A present archive is taken without hashing, because CheckComponentCache has just removed any
    // mismatched one. It gets no hashed_archives_ entry, so unpacking reads it again.
    if (Exists(files_, p)) {
      ReportDownloadProgress(c, 100);
      done_size_ += c.size;
      continue;
    }
    {
      std::lock_guard lk(digest_mu_);
      // Both the last hash and this component's entry are cleared, so neither an earlier archive's
      // hash nor a stale identity can stand for this download.
      download_md5_.clear();
    }
    hashed_archives_.erase(c.name);
    if (StepResult r = DoDownload(p, c); !r.ok()) return r;
    std::string md5;
    {
      std::lock_guard lk(digest_mu_);
      md5 = base::ToUpperAscii(download_md5_);
    }
    // An empty hash means the downloader delivered none, so the archive is read again from disk.
    const bool hashed = !md5.empty();
    if (!hashed) {
      KLOG("archive check: no hash from the download of {}; reading the archive again", c.name);
      md5 = ArchiveMd5(files_, p);
    }
    if (!base::EqualsIgnoreCase(md5, c.md5)) {
      KLOG("compare md5 fail, local md5 {}, expect md5 {}", md5, c.md5);
      // The detail is 1 when the mismatched file is still on disk and 0 otherwise; the log line
      // and message_1 carry the hash that was found.
      StepResult mismatch = StepResult::Fail(InstallResult::kArchiveMd5Mismatch, Exists(files_, p) ? 1 : 0, c.url);
      mismatch.message_1 = md5;
      return mismatch;
    }
    // Only a hash taken while downloading is remembered, together with the file's identity.
    if (hashed) RememberHashedArchive(c, md5);
    done_size_ += c.size;
    KLOG("download success {}", c.name);
  }
  // The final report states the full total as both done and total.
  SendStateReport(hooks_, "active", 100, std::to_string(total_size_), std::to_string(total_size_));
  SetCurrentComponent({});
  return StepResult::Ok();
}

StepResult Install::DoDownload(const fs::path& path, const data::Component& component) {
  {
    std::unique_lock lk(control_mu_);
    // Blocks while paused until Resume or Stop wakes it. A stop before or during the pause fails
    // as a user stop.
    control_cv_.wait(lk, [&] { return control_ != Control::kPaused; });
    if (control_ == Control::kStopped) return StepResult::Fail(InstallResult::kStoppedByUser);
  }
  segdl::Result r = DownloadWithRetry(path, component);
  // Only the user's stop ends the run as stopped; a download the watchdog cancelled on its
  // last attempt failed like any other and goes on to the fallback transport.
  if (r == segdl::Result::CANCELED && IsStopped()) return StepResult::Fail(InstallResult::kStoppedByUser);
  if (r != segdl::Result::SUCCESSED) {
    // Returned only when the fallback fails too; its answer makes the download a success.
    StepResult failed = StepResult::Fail(InstallResult::kDownloadFailed, static_cast<int32_t>(r));
    KLOG("curl download error, code: {}", static_cast<int>(r));
    // The partial file is removed before the fallback writes to the same path.
    files_.Remove(path);
    // Without a fallback hook, fr keeps error -1 and the step fails with the first transport's
    // code.
    FallbackDownloadResult fr{0, -1};
    if (hooks_.fallback_download) {
      fr = hooks_.fallback_download(component.url, path.string(),
                                     [&](double percent) { ReportDownloadProgress(component, percent); });
    }
    // An HTTP status of 400 or more, or any non-zero error, fails. For example, a 404 with error 0
    // fails, while a 200 with error 0 counts as downloaded.
    if (fr.http_status > 399 || fr.error != 0) {
      failed.details[1] = fr.error;
      failed.details[2] = fr.http_status;
      KLOG("winhttp download error, httpcode {}, errorcode {}", fr.http_status, fr.error);
      return failed;
    }
  }
  // Whichever transport wrote the archive, the step waits until the file can be seen on disk.
  return WaitForFileLanded({path});
}

segdl::Result Install::DownloadWithRetry(const fs::path& path, const data::Component& component) {
  // At least one attempt is made, whatever the setting holds.
  const int attempts = static_cast<int>(std::max<int64_t>(1, base::settings::Get(base::settings::kDownloadAttempts)));
  const auto pause = std::chrono::milliseconds(base::settings::Get(base::settings::kDownloadRetryPauseMs));
  // The watchdog's restart flag and the progress bonus start over for each component.
  restart_requested_ = false;
  stall_bonus_ = 0;
  segdl::Result result = segdl::Result::UNKNOWN_ERROR;
  for (int i = 1;; ++i) {
    std::shared_future<segdl::Result> fut;
    {
      std::lock_guard lk(downloader_mu_);
      // Checked under downloader_mu_: a Stop that found downloading_ false had already set
      // kStopped, so this attempt does not start, and a Stop that comes later finds the transfer
      // and stops it.
      if (IsStopped()) return segdl::Result::CANCELED;
      downloading_ = true;
      fut = downloader_->start(
          component.url, path.string(), {},
          [this, &component](int64_t total, int64_t downloaded) {
            // An unknown total of 0 or less sends no report.
            if (total <= 0) return;
            double percent = static_cast<double>(downloaded) * 100.0 / static_cast<double>(total);
            double bonus = stall_bonus_.load();
            // The stall bonus moves the bar while the speed is zero, but never past 98. At 97%
            // with a bonus of 2 the sum is 99, so 97 is reported.
            if (percent + bonus <= 98) percent += bonus;
            ReportDownloadProgress(component, percent);
          },
          [this](int64_t speed) {
            if (SpeedBasedRetryStrategy(speed)) restart_requested_ = true;
          });
      download_future_ = fut;
    }
    // Blocks until this attempt ends, whether it succeeds, fails or is cancelled.
    result = fut.get();
    {
      std::lock_guard lk(downloader_mu_);
      downloading_ = false;
    }
    KLOG("download {} times, result {}\n", i, static_cast<int>(result));
    if (result == segdl::Result::SUCCESSED) return result;
    // The user's stop is told by the control value: the watchdog's restart flag may be set
    // only after its cancel has already ended the attempt.
    if (IsStopped()) return segdl::Result::CANCELED;
    restart_requested_ = false;
    {
      std::lock_guard lk(downloader_mu_);
      // The downloader is stopped before the pause, whatever ended the attempt.
      downloader_->stop();
    }
    // A stop during the pause must not start the next attempt.
    if (!WaitUnlessStopped(pause)) return segdl::Result::CANCELED;
    // With 3 attempts, the third failure still waits out the pause and then returns its result.
    if (i >= attempts) return result;
  }
}

bool Install::SpeedBasedRetryStrategy(int64_t speed) {
  const int stall_samples = static_cast<int>(base::settings::Get(base::settings::kWatchdogStallSamples));
  const int bonus_every = static_cast<int>(std::max<int64_t>(1, base::settings::Get(base::settings::kWatchdogBonusEvery)));
  // Called for each speed sample. A sample counts as a stall only when it and the one before are
  // both zero, so the first zero after any movement resets the count.
  if (speed != 0 || last_speed_ != 0) {
    zero_speed_count_ = 0;
  } else {
    ++zero_speed_count_;
    // Every bonus_every-th stalled sample adds one point to the progress bonus. With bonus_every
    // 2, six stalled samples add 3.
    if (zero_speed_count_ % bonus_every == 0) stall_bonus_ = stall_bonus_.load() + 1;
    if (zero_speed_count_ >= stall_samples) {
      ++nudge_count_;
      // Each run of stall_samples stalled samples counts as one stall. The first three stalls
      // pause and resume the downloader; the fourth stops the transfer, which ends the attempt,
      // and DownloadWithRetry then starts the next one.
      if (nudge_count_ > 3) {
        KLOG("restart downloader");
        {
          std::lock_guard lk(downloader_mu_);
          if (downloader_) downloader_->stop();
        }
        nudge_count_ = 0;
        zero_speed_count_ = 0;
        last_speed_ = speed;
        return true;
      }
      KLOG("resume downloader {} times", nudge_count_);
      {
        std::lock_guard lk(downloader_mu_);
        if (downloader_) downloader_->pause();
      }
      // The sleep runs on the thread that delivered the speed sample.
      std::this_thread::sleep_for(std::chrono::milliseconds(base::settings::Get(base::settings::kWatchdogNudgePauseMs)));
      {
        std::lock_guard lk(downloader_mu_);
        if (downloader_) downloader_->resume();
      }
      zero_speed_count_ = 0;
    }
  }
  last_speed_ = speed;
  return false;
}

void Install::ReportDownloadProgress(const data::Component& component, double percent) {
  {
    std::lock_guard lk(control_mu_);
    // While paused no progress is sent; only the first call after Pause sends "paused".
    if (control_ == Control::kPaused) {
      if (pause_pending_.exchange(false)) SendStateReport(hooks_, "paused");
      return;
    }
  }
  {
    std::lock_guard lk(progress_mu_);
    auto now = std::chrono::steady_clock::now();
    // The very first call only starts the clock and sends nothing.
    if (!progress_clock_started_) {
      progress_clock_started_ = true;
      last_progress_ = now;
      return;
    }
    // At most one report goes out per 500 ms. Others are dropped, including the 100% that a
    // present archive sends if it comes too soon.
    if (now - last_progress_ < 500ms) return;
    last_progress_ = now;
  }
  // Bytes done is the finished components plus this one's share. At 40% of a 200 MB component,
  // with 300 MB already done, that is 380 MB; of a 1000 MB total the fraction is 0.38.
  double overall = percent / 100.0 * static_cast<double>(component.size) + static_cast<double>(done_size_);
  // With a total of 0 the fraction is 0 instead of a division by zero.
  double fraction = total_size_ ? overall / static_cast<double>(total_size_) : 0;
  state_ = kStateDownloading;
  SendStateReport(hooks_, "active", fraction, std::to_string(static_cast<uint64_t>(overall)), std::to_string(total_size_));
  Notify({kStateDownloading, component.type, fraction * 100, std::nullopt});
}

// ---------------------------------------------------------------------------------------
// Install stage

StepResult Install::InstallStage() {
  // state_ is set first, so BadExit reports any failure below as an install failure.
  state_ = kStateInstallStart;
  SendStateReport(hooks_, "BeginInstall");
  SendStageEvent(hooks_, StageEvent::kInstallStart, InstallResult::kSuccess);
  Notify({kStateInstallStart});
  // In an install-only run this reads the cached answer; after a download stage the list is
  // already known.
  if (StepResult r = RequestCompInfo(); !r.ok()) return BadExit("request compinfo fail", std::move(r));
  // Until the run's last step the product is not complete, whatever an earlier run left.
  if (!ProductLocations::Current().ClearInstallComplete().ok())
    return BadExit("set pre registery fail", StepResult::Fail(InstallResult::kRegistryWriteFailed));
  // The install and data paths are written before any component is unpacked.
  if (StepResult r = SetPreRegistry(); !r.ok()) return BadExit("set pre registery fail", std::move(r));
  KLOG("set pre registery success");
  StepDone(hooks_, "pre-registry");
  if (StepResult r = ReleaseUnzipTool(); !r.ok()) return BadExit("release 7za fail", std::move(r));
  if (StepResult r = InstallComps(); !r.ok()) return BadExit("install comps fail", std::move(r));
  KLOG("install comps success");
  if (StepResult r = SetPostRegistry(); !r.ok()) return BadExit("set post registery fail", std::move(r));
  KLOG("set post registery success");
  StepDone(hooks_, "version-written");
  WriteUninstallEntry();
  StepDone(hooks_, "uninstall-entry");
  auto launcher = ProductLocations::Current().KindInstallDir(kComponentStore) / "KelvaneLauncher.exe";
  RegisterUrlProtocol("Kelvane", "Kelvane class", launcher.string());
  StepDone(hooks_, "url-protocol");
  // The next elevation prompt names this installer and keeps its windows' display.
  if (std::string why; !InstallPolkitAction(platform::CurrentExePath(), &why, files_)) KLOG("polkit action not written: {}", why);
  SetAutoStartSwitches();
  StepDone(hooks_, "auto-start-switches");
  // The cached answer is deleted only when this stage read it.
  if (answer_from_cache_ && hooks_.delete_cached_answer) hooks_.delete_cached_answer(config_.channel_id);
  if (hooks_.count_install) hooks_.count_install();
  StepDone(hooks_, "install-counted");
  installed_product_ = true;
  // A repair that installed something ends with 2, against 1 for a repair with nothing to do.
  if (config_.repair) config_.repair_outcome = 2;
  state_ = kStateInstalled;
  SendStateReport(hooks_, "Installed");
  SendStageEvent(hooks_, StageEvent::kInstallComplete, InstallResult::kSuccess);
  Notify({kStateInstalled});
  return StepResult::Ok();
}

StepResult Install::SetPreRegistry() {
  GlobalConfig& cfg = config_;
  const std::string key = ProductLocations::Current().ProductKey();
  // The second value is written only when the first one was.
  if (!base::reg::WriteString(kHKLM, key, "InstallPath", cfg.install_dir.string()).ok() ||
      !base::reg::WriteString(kHKLM, key, "KelvaneData", cfg.data_dir.string()).ok()) {
    return StepResult::Fail(InstallResult::kRegistryWriteFailed);
  }
  return StepResult::Ok();
}

StepResult Install::ReleaseUnzipTool() {
  int error = 0;
  // The folder must be ours and closed to others before the plugin lands in it.
  const fs::path dir = ProductLocations::Current().TempProductDir(kTempInstallResources);
  // When the folder is unknown or differs from the one set in the constructor, the error is EACCES
  // and nothing is written.
  if (dir.empty() || dir != unpack_library_path_.parent_path()) error = EACCES;
  auto bytes = platform::FindResource("CUSTOM", 103);
  // An empty resource writes nothing and leaves error at 0, so the step only waits for a file
  // already there.
  if (!error && !bytes.empty()) {
    // Written beside itself and renamed, so a loaded older copy is never overwritten in place.
    platform::RemoveStaleFreshFiles(files_, unpack_library_path_);
    const platform::FileStatus s = files_.WriteFileAtomically(
        unpack_library_path_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
        platform::Durability::kNoSync, 0700);
    // A failure without an errno becomes EIO, so a failed write is never reported as 0.
    if (!s.ok()) error = s.error ? s.error : EIO;
  }
  if (error) {
    KLOG("ReleaseRC false, file path: {}, native code: {}", unpack_library_path_.string(), error);
    return StepResult::Fail(InstallResult::kReleaseUnpackerFailed, error, unpack_library_path_.string());
  }
  return WaitForFileLanded({unpack_library_path_});
}

StepResult Install::InstallComps() {
  GlobalConfig& cfg = config_;
  const size_t n = components_.size();
  // Components are set up one at a time in list order. The first failure ends the loop, and later
  // components are left as they were.
  for (size_t i = 0; i < n; ++i) {
    const data::Component& c = components_[i];
    SetCurrentComponent(c.name);
    fs::path dir = UnpackDir(c);
    state_ = kStateInstalling;
    SendStateReport(hooks_, "Installing");
    // The percent counts this component as begun: with 4 components the first reports 25.
    Notify({kStateInstalling, c.type, static_cast<double>(i + 1) / static_cast<double>(n) * 100.0, n});
    KLOG("start install {}", c.name);
    // Until its setup has run again, the component's old manifest no longer says what is there.
    if (platform::Status s = RemoveManifest(c.name); !s.ok()) KLOG("manifest of {} not removed: {}", c.name, s.message);
    // Only a repair has a check whose misplaced entries are cleared before unpacking.
    if (repair_check_) {
      for (const fs::path& p : MisplacedEntries(*repair_check_, c.name)) {
        // Removed, never followed: the setup must not write through it.
        const platform::FileStatus s = files_.RemoveTree(p);
        KLOG("repair: removed {} (not a regular file){}", p.string(), s.ok() ? "" : ": " + s.message);
      }
    }
    if (StepResult r = UnzipComponent(c, dir); !r.ok()) return r;
    KLOG("extract file success");
    if (StepResult r = CheckComponentFiles(c, dir); !r.ok()) return r;
    if (StepResult r = ExecuteSetup(dir); !r.ok()) return r;
    KLOG("execute setup success");
    StepDone(hooks_, "setup " + c.name);
    // A manifest is written only after the setup has succeeded.
    RecordManifest(c);
    // The archive is deleted only when install_ui is 1; otherwise it stays for later runs.
    if (cfg.install_ui == 1) files_.Remove(ArchivePath(c));
    KLOG("install success {}", c.name);
  }
  SetCurrentComponent({});
  return StepResult::Ok();
}

StepResult Install::CheckDataFolder(const fs::path& dir) {
  // The folder is checked or made with mode 0755 under the trusted base.
  const platform::FileStatus s = platform::EnsurePrivateDir(DataFolderBase(config_.data_dir, dir), dir, 0755);
  // Only a folder that is someone else's stops the run here; a disk that refuses to make it
  // fails the step that needs it, with that step's code.
  if (s.code != platform::FileStatus::Code::kRefused) return StepResult::Ok();
  KLOG("data folder refused: {}", s.message);
  return StepResult::Fail(InstallResult::kDataFolderRefused, 0, s.message);
}

void Install::RememberHashedArchive(const data::Component& component, const std::string& md5) {
  // operator[] creates the entry when it is missing. Each field is reset, so a failed open leaves
  // the identity empty and the reason filled in.
  HashedArchive& h = hashed_archives_[component.name];
  h.md5 = md5;
  h.identity.reset();
  h.reason.clear();
  if (platform::UniqueFd fd = OpenPrivateArchive(config_.data_dir, ArchivePath(component), &h.reason); fd.valid()) {
    h.identity = platform::IdentityOf(fd.get());
    if (!h.identity) h.reason = "its identity cannot be read after the download";
  }
}

StepResult Install::OpenCheckedArchive(const data::Component& component, platform::UniqueFd* archive) {
  const fs::path path = ArchivePath(component);
  // The hash the download took as the bytes arrived stands for the descriptor that is
  // unpacked only when that descriptor is the very file the download left, unchanged since
  // (same device, inode, size and times), in folders nobody else could write to in between.
  std::string why;
  // Any failed condition only sends the archive to a full read below; the reason is logged.
  auto hashed = hashed_archives_.find(component.name);
  if (hashed == hashed_archives_.end()) {
    why = "it was not downloaded and hashed by this run";
  } else if (!hashed->second.identity) {
    why = hashed->second.reason;
  } else if (!base::EqualsIgnoreCase(hashed->second.md5, component.md5)) {
    why = "the download's hash is not the expected one";
  } else if (platform::UniqueFd fd = OpenPrivateArchive(config_.data_dir, path, &why); fd.valid()) {
    if (platform::IdentityOf(fd.get()) == hashed->second.identity) {
      KLOG("archive check: {} is the file the download hashed, unchanged; not read again", component.name);
      *archive = std::move(fd);
      return StepResult::Ok();
    }
    why = "the file changed or was replaced since its download";
  }
  KLOG("archive check: reading {} again before unpacking it: {}", component.name, why);
  platform::FileStatus status;
  // On the slow path the file is opened fresh, with single_link true, and hashed in full.
  platform::UniqueFd fd = platform::OpenRegularNoFollow(path, &status, /*single_link=*/true);
  if (!fd.valid()) {
    KLOG("extract file fail, error code: {}, error message: {}", 1, status.message);
    return StepResult::Fail(InstallResult::kExtractFailed, 1, status.message);
  }
  // Checked on the descriptor that is unpacked: a file swapped in since the download's check
  // (or since this one) is never what the plugin reads.
  base::Hasher md5(base::HashKind::kMd5);
  if (!platform::ReadBlocks(fd.get(), [&](std::string_view b) { md5.Update(b.data(), b.size());
        return true;
      })) {
    KLOG("extract file fail, error code: {}, error message: {}", 1, "cannot read " + path.string());
    return StepResult::Fail(InstallResult::kExtractFailed, 1, path.string());
  }
  // The hex is upper case to match the form ArchiveMd5 uses elsewhere.
  const std::string hex = md5.Hex(/*upper=*/true);
  if (!base::EqualsIgnoreCase(hex, component.md5)) {
    KLOG("compare md5 fail, local md5 {}, expect md5 {}", hex, component.md5);
    StepResult mismatch = StepResult::Fail(InstallResult::kArchiveMd5Mismatch, 1, component.url);
    mismatch.message_1 = hex;
    return mismatch;
  }
  *archive = std::move(fd);
  return StepResult::Ok();
}

StepResult Install::UnzipComponent(const data::Component& component, const fs::path& directory) {
  // The parent folder is checked before the archive is opened.
  if (StepResult r = CheckDataFolder(directory.parent_path()); !r.ok()) return r;
  platform::UniqueFd archive;
  if (StepResult r = OpenCheckedArchive(component, &archive); !r.ok()) return r;
  // The unpacker is given a path derived from the open, checked descriptor, not ArchivePath.
  const fs::path checked = platform::DescriptorPath(archive.get());
  Unpacker unpacker(unpack_library_path_, files_);
  // The last attempt's failure; an attempt that works returns a plain success.
  StepResult failed;
  // Three attempts. A stop is honoured only between attempts, not during one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0 && IsStopped()) return StepResult::Fail(InstallResult::kStoppedByUser);
    // Each attempt starts from an empty folder, so a half-unpacked tree from a failed attempt is
    // cleared. A folder that cannot be removed goes on to the private-folder check.
    RemoveTreeWithRetries(files_, directory);
    if (StepResult r = CheckDataFolder(directory); !r.ok()) return r;
    UnpackResult r;
    if (hooks_.extract) {
      // A host extract hook replaces the built-in unpacker entirely.
      r.code = hooks_.extract(checked.string(), directory.string(), r.message);
    } else {
      r = unpacker.Extract(checked, directory);
    }
    if (r.code == 0) return StepResult::Ok();
    // Each failure overwrites the last, so the third attempt's code is the one returned.
    failed = StepResult::Fail(InstallResult::kExtractFailed, r.code);
    KLOG("extract file fail, error code: {}, error message: {}", r.code, r.message);
  }
  return failed;
}

StepResult Install::CheckComponentFiles(const data::Component& component, const fs::path& directory) {
  // Only store components are checked for their three required files.
  if (component.type != kComponentStore) return StepResult::Ok();
  return WaitForFileLanded({directory / "KelvaneLauncher.exe", directory / "Uninstall.exe", directory / "resources/icon/apk.ico"});
}

StepResult Install::ExecuteSetup(const fs::path& directory) {
  GlobalConfig& cfg = config_;
  ArgumentMap args{{"install", "1"}, {"no-create-desktop-link", "1"}, {"no-create-start-menu-link", "1"}};
  // With auto-start off, no-create-service is added with an empty value.
  if (cfg.auto_start_market == 0) args["no-create-service"] = "";
  const std::string line = BuildCommandLine(args);
  // Only a regular file inside the component folder runs, from the descriptor it was
  // checked on (the archive can carry no link, and nothing may swap it in between).
  const fs::path setup = directory / "Setup.exe";
  // ... and only one of ours, in a folder nobody else may write, reached through folders
  // that are ours all the way from the data folder's volume.
  platform::FileStatus status;
  platform::UniqueFd program;
  platform::UniqueFd folder = platform::OpenPrivateDir(DataFolderBase(config_.data_dir, directory), directory, &status);
  if (folder.valid()) program = platform::OpenOwnFileAt(folder.get(), "Setup.exe", &status);
  int code = 0;
  if (!program.valid()) {
    KLOG("refused to run {}", status.message);
    // A missing setup maps to ENOENT; any other refusal maps to EPERM.
    code = status.code == platform::FileStatus::Code::kNotFound ? ENOENT : EPERM;
  } else {
    platform::StartOptions o;
    o.wait = true;
    o.program_fd = program.get();
    // The setup's output belongs in the log, not across the terminal's progress line.
    o.output = [](std::string_view text) {
      std::string shown(text);
      // Control characters except tab, and DEL, become '?', so an escape sequence such as ESC[2K
      // is logged as "?[2K" and cannot move the cursor.
      for (char& ch : shown)
        if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7f) ch = '?';
      KLOG("setup output: {}", shown);
    };
    auto r = platform::StartProcess(setup, SplitCommandLine(line), o);
    // The code is the exit code, -1 when none was reported, or the start error.
    code = r.started ? r.exit_code.value_or(-1) : r.error;
  }
  if (code == 0) return StepResult::Ok();
  KLOG("execute setup fail, code: {}", code);
  return StepResult::Fail(InstallResult::kSetupFailed, code);
}

StepResult Install::WaitForFileLanded(const std::vector<fs::path>& paths) {
  // Returns the first path not yet present, or null when every path exists.
  auto all_there = [&]() -> const fs::path* {
    for (auto& p : paths) {
      if (!Exists(files_, p)) return &p;
    }
    return nullptr;
  };
  // Each check waits 1 s, so N checks wait up to N seconds. With 0 checks, only the final look
  // below runs.
  const int64_t checks = base::settings::Get(base::settings::kFileLandedChecks);
  for (int64_t i = 0; i < checks; ++i) {
    if (!all_there()) return StepResult::Ok();
    if (!WaitUnlessStopped(1s)) return StepResult::Fail(InstallResult::kStoppedByUser);
  }
  const fs::path* missing = all_there();
  if (!missing) return StepResult::Ok();
  // Only the file name of the first missing path is reported.
  const std::string name = missing->filename().string();
  KLOG("file not found, {}", name);
  return StepResult::Fail(InstallResult::kFileMissing, 0, name);
}

StepResult Install::SetPostRegistry() {
  GlobalConfig& cfg = config_;
  auto& loc = ProductLocations::Current();
  // A client type of -1 is derived from the list: 0 when both box and image components are
  // present, else 1. Otherwise the configured type is stored only when none is stored yet.
  if (cfg.client_type == -1) {
    bool box = false, image = false;
    for (auto& c : components_) {
      box |= c.type == kComponentBox;
      image |= c.type == kComponentImage;
    }
    loc.SetClientType(box && image ? 0 : 1);
  } else if (loc.ClientType() == -1) {
    loc.SetClientType(cfg.client_type);
  }
  loc.SetExperimentId(cfg.experiment_id);
  // Of the writes here, only the Version write can fail the step.
  if (!base::reg::WriteString(kHKLM, loc.ProductKey(), "Version", cfg.main_version).ok())
    return StepResult::Fail(InstallResult::kRegistryWriteFailed);
  return StepResult::Ok();
}

void Install::WriteUninstallEntry() {
  auto& loc = ProductLocations::Current();
  const std::string key = fmt::format("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{}", "Kelvane");
  const std::string uninstall = (loc.KindInstallDir(kComponentStore) / "Uninstall.exe").string();
  // These writes' results are not checked, so the run succeeds even if the entry is incomplete.
  base::reg::WriteString(kHKLM, key, "DisplayIcon", uninstall);
  base::reg::WriteString(kHKLM, key, "UninstallString", uninstall);
  base::reg::WriteString(kHKLM, key, "DisplayName", "MarovinZebmart");
  base::reg::WriteString(kHKLM, key, "DisplayVersion", config_.main_version);
  base::reg::WriteString(kHKLM, key, "Publisher", "Marovin Technology Co., Ltd.");
}

void Install::SetAutoStartSwitches() {
  const std::string key = ProductLocations::Current().SettingsKeyPath();
  // Both switches follow the single auto_start_market setting.
  const int64_t on = config_.auto_start_market != 0 ? 1 : 0;
  base::reg::WriteNumber(kHKLM, key, "KelvaneAutoStartSwitch", on);
  base::reg::WriteNumber(kHKLM, key, "AppStoreAutoStartSwitch", on);
}

// ---------------------------------------------------------------------------------------
// Repair

bool Install::CheckForRepair() {
  KLOG("repair: checking the installed files");
  // Progress is sent as a percent; a total of 0 reports 100.
  InstalledCheck check = CheckInstalled(CheckDepth::kHashes, [this](uint64_t done, uint64_t total) {
    Notify({kStateStarted, std::nullopt, total ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0});
  });
  if (check.manifests.empty() && check.refused.empty()) KLOG("repair: the product has no manifest");
  for (const std::string& line : DescribeCheck(check)) {
    KLOG("repair: {}", line);
    // Each finding is printed to stdout as well as logged, and stdout is flushed once after the
    // loop.
    fprintf(stdout, "[kelvane] repair: %s\n", line.c_str());
  }
  fflush(stdout);
  const bool complete = ProductLocations::Current().IsInstallComplete();
  if (!complete) KLOG("repair: the last install did not finish every step");
  // Nothing is repaired only when manifests exist, all of them are intact and the last install
  // finished. A product with no manifests is always set up again.
  const bool nothing = !check.manifests.empty() && check.AllIntact() && complete;
  if (nothing) KLOG("repair: nothing to repair");
  // The check is kept in every case, for ApplyRepairPlan and InstallComps.
  repair_check_ = std::move(check);
  return nothing;
}

void Install::ApplyRepairPlan() {
  // Without a check the list is left unchanged.
  if (!repair_check_) return;
  const RepairPlan plan = PlanRepair(*repair_check_, components_);
  for (const std::string& reason : plan.reasons) KLOG("repair: set up again {}", reason);
  if (plan.reinstall.empty()) KLOG("repair: every component matches; the install's remaining steps run again");
  std::vector<data::Component> kept;
  for (auto& c : components_)
    if (std::find(plan.reinstall.begin(), plan.reinstall.end(), c.name) != plan.reinstall.end()) kept.push_back(c);
  components_ = std::move(kept);
  total_size_ = 0;
  for (auto& c : components_) total_size_ += c.size;
}

void Install::RecordManifest(const data::Component& component) {
  const fs::path root = ProductLocations::Current().KindInstallDir(component.type);
  std::string error;
  auto manifest = RecordComponent(component.name, component.type, component.version, component.md5, root, &error);
  // A manifest that cannot be recorded or written is only logged; the install goes on without it.
  if (!manifest) {
    KLOG("manifest of {} not recorded: {}", component.name, error);
    return;
  }
  if (platform::Status s = WriteManifest(*manifest); !s.ok()) {
    KLOG("manifest of {} not written: {}", component.name, s.message);
    return;
  }
  KLOG("manifest of {} recorded: {} files in {}", component.name, manifest->files.size(), root.string());
}

}  // namespace installer
