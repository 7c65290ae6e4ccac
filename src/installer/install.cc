/*
 * Runs an install in two stages, either or both chosen by the run's install action. The download
 * stage gets the component list from a cached answer or the update service, keeps the components
 * this run wants, and fetches each archive with retries, a stall watchdog and a fallback
 * transport. The install stage writes registry values, releases the extraction plugin, then
 * unpacks each component and runs its setup. Pause, resume and stop from other threads reach the
 * running stage through a control value with its condition variable, and through the shared
 * downloader behind its own lock. Every failure goes through BadExit, which removes the product's
 * registry key and reports the recorded error code.
 */
#include "installer/install.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <thread>

#include "base/hash.h"
#include "base/logger.h"
#include "base/reg_helpers.h"
#include "base/settings.h"
#include "base/text.h"
#include "installer/command_line.h"
#include "installer/global_config.h"
#include "installer/install_hooks.h"
#include "installer/product_locations.h"
#include "installer/unpacker.h"
#include "platform/owned_files.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "segdl/downloader.h"

namespace installer {
namespace fs = std::filesystem;
using base::reg::kHKCU;
using base::reg::kHKLM;
using namespace std::chrono_literals;

namespace {

// Guards curl's process-wide initialization so that it runs once, however many Install objects are
// made.
std::once_flag g_curl_once;

// Example: one second is 10,000,000 ticks; start_time and duration are both kept in these units.
int64_t NowTicks() {  // 100-ns units since the epoch
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count() / 100;
}

// Both senders do nothing when the matching hook is unset, so a run without observers still
// proceeds.
void SendStateReport(const std::string& name, double progress = 0, std::string completed = {}, std::string total = {}) {
  if (auto& f = Hooks().state_report) f(StateReport{name, progress, std::move(completed), std::move(total)});
}

void SendStageEvent(StageEvent e, int32_t code) {
  if (auto& f = Hooks().stage_event) f(StageEventInfo{e, code});
}

// The component filter of a run without --full-install.
bool KeepComponent(const data::Component& c, const GlobalConfig& cfg) {
  // Store components are always kept; box and image only with engine type 1; fennrun with engine
  // type 2 or client type 4; any other type is dropped.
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
  // Any double dot is refused, not just a whole ".." element: "a..b" fails, as do "a/b" and "a\b".
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  if (name.find("..") != std::string::npos) return false;
  return name.find('\0') == std::string::npos;
}

// Upper-case hex of the file's MD5, or an empty string when it cannot be hashed; callers compare
// ignoring case.
std::string ArchiveMd5(const fs::path& p) { return base::Md5FileHex(p, /*upper=*/true).value_or(""); }

bool RemoveTreeWithRetries(const fs::path& dir) {
  // At most ten tries 50 ms apart, about half a second in all, before the removal counts as
  // failed.
  for (int i = 0; i < 10; ++i) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

Install::Install(std::weak_ptr<IInstallNotify> notify) : notify_(std::move(notify)) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_ALL); });
  // Only the path: the folder is made when the library is released, not before.
  unpack_library_path_ = ProductLocations::Current().TempProductDir(kTempRoot) / "install-resources" / "7za.dll";
}

Install::~Install() {
  // Stop waits for any download in flight, so the downloader is idle before it is taken out and
  // destroyed.
  Stop();
  std::unique_ptr<segdl::Downloader> downloader;
  {
    std::lock_guard lk(downloader_mu_);
    downloader = std::move(downloader_);
  }
  // Destroyed outside the lock: its sampler threads may still be in our callbacks.
  downloader.reset();
}

void Install::SetNotify(std::weak_ptr<IInstallNotify> notify) {
  std::lock_guard lk(notify_mu_);
  notify_ = std::move(notify);
}

void Install::Notify(const InstallStateRecord& record) {
  // The callback runs outside the lock, so an observer may call SetNotify from inside it without
  // deadlocking; a notify object already destroyed is skipped.
  std::shared_ptr<IInstallNotify> n;
  {
    std::lock_guard lk(notify_mu_);
    n = notify_.lock();
  }
  if (n) n->OnInstallState(record);
}

void Install::SetFinalState(int32_t state) {
  {
    // The state is stored under the mutex the waiter holds, so WaitForFinalState cannot test the
    // predicate, miss this store and then sleep through the notification.
    std::lock_guard lk(state_mu_);
    state_ = state;
  }
  state_cv_.notify_all();
}

bool Install::WaitForFinalState(std::chrono::milliseconds timeout) {
  std::unique_lock lk(state_mu_);
  // Returns false when the timeout passes before any final state is set.
  return state_cv_.wait_for(lk, timeout, [&] { return IsFinalState(state_.load()); });
}

void Install::StoreDuration() {
  GlobalConfig& cfg = Config();
  // Ticks elapsed since Run set start_time; called on success and by BadExit on failure.
  cfg.duration = NowTicks() - cfg.start_time;
}

bool Install::IsStopped() {
  // Control values: 0 running, 1 paused (set by Pause), 2 stopped (set by Stop and never left,
  // since Pause and Resume return early on it).
  std::lock_guard lk(control_mu_);
  return control_ == 2;
}

bool Install::WaitUnlessStopped(std::chrono::milliseconds pause) {
  std::unique_lock lk(control_mu_);
  // True when the whole pause passed without a stop; false at once when already stopped, or as
  // soon as Stop wakes the wait.
  return !control_cv_.wait_for(lk, pause, [&] { return control_ == 2; });
}

void Install::SetCurrentComponent(const std::string& name) {
  // The config copy is written unguarded; only current_component_ is kept under the lock for
  // current_component() on other threads.
  Config().current_component = name;
  std::lock_guard lk(component_mu_);
  current_component_ = name;
}

std::string Install::current_component() const {
  std::lock_guard lk(component_mu_);
  return current_component_;
}

int32_t Install::Run() {
  GlobalConfig& cfg = Config();
  state_ = kStateStarted;
  cfg.start_time = NowTicks();
  if (cfg.show_install_tips && Hooks().toast)
    Hooks().toast(fmt::format("{}开始下载", "MarovinZebmart"), fmt::format("{}将为您在电脑上启动手机软件，请稍候", "MarovinZebmart"));
  Notify({kStateStarted});
  int32_t r = 0;
  // Action 0 downloads then installs, 1 only downloads, 2 only installs; any other value does
  // neither and still ends as finished.
  switch (cfg.install_action) {
    case 0:
      r = DownloadStage();
      if (r == 0) r = InstallStage();
      break;
    case 1: r = DownloadStage(); break;
    case 2: r = InstallStage(); break;
    default: break;
  }
  // A failing stage has already reported and set its final state through BadExit, so its code is
  // only passed on.
  if (r != 0) return r;
  StoreDuration();
  SetFinalState(kStateFinished);
  Notify({kStateFinished});
  return 0;
}

void Install::Stop() {
  {
    std::lock_guard lk(control_mu_);
    control_ = 2;
  }
  control_cv_.notify_all();
  std::shared_future<segdl::Result> running;
  {
    std::lock_guard lk(downloader_mu_);
    // Only a download in progress is stopped; its future is copied under the lock and waited on
    // outside it, because the watchdog callback takes the same lock.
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
    if (control_ == 2) return;
    control_ = 1;
  }
  std::lock_guard lk(downloader_mu_);
  if (downloader_ && downloading_) {
    downloader_->pause();
    // Makes ReportDownloadProgress send a single "paused" report on its next call.
    pause_pending_ = true;
  }
}

void Install::Resume() {
  {
    std::lock_guard lk(control_mu_);
    if (control_ == 2) return;
    control_ = 0;
  }
  // Wakes DoDownload's wait for the pause to end before the next component starts.
  control_cv_.notify_all();
  std::lock_guard lk(downloader_mu_);
  if (downloader_ && downloading_) downloader_->resume();
}

int32_t Install::BadExit(const std::string& message) {
  KLOG("{}", message);
  GlobalConfig& cfg = Config();
  const std::string key = ProductLocations::Current().ProductKey();
  // The product's key is removed from both hives, so a failed run leaves no install record behind.
  base::reg::DeleteTree(kHKLM, key);
  base::reg::DeleteTree(kHKCU, key);
  StoreDuration();
  // Any state below kStateInstallStart counts as the download stage, which decides the completion
  // event and the report's name.
  const bool download_stage = state_.load() < kStateInstallStart;
  const StageEvent completion = download_stage ? StageEvent::kDownloadComplete : StageEvent::kInstallComplete;
  // Code 102 is what a stop records, so a stopped run reports "removed" and ends in the stopped
  // state rather than the failed one.
  if (cfg.error_code == 102) {
    SendStateReport("removed");
    SendStageEvent(completion, 102);
    SetFinalState(kStateStopped);
    Notify({kStateStopped});
  } else {
    SendStateReport(download_stage ? "error" : "InstallError");
    SendStageEvent(completion, cfg.error_code);
    SetFinalState(kStateFailed);
    Notify({kStateFailed});
  }
  return cfg.error_code;
}

// Without a component list there is nothing to install: when nobody set a code (an install-
// only run that finds no stored answer), the run must not end as a success.
int32_t Install::FailRequestCompInfo() {
  if (Config().error_code == 0) Config().error_code = 6;
  return BadExit("request compinfo fail");
}

// Archives are cached as <download folder>/<name>.7z and unpacked into <data
// folder>/Component/<name>, which is why names must pass IsSafeComponentName.
fs::path Install::ArchivePath(const data::Component& c) const { return Config().download_directory / (c.name + ".7z"); }

fs::path Install::UnpackDir(const data::Component& c) const { return Config().data_dir / "Component" / c.name; }

// ---------------------------------------------------------------------------------------
// Download stage

int32_t Install::DownloadStage() {
  GlobalConfig& cfg = Config();
  state_ = kStateDownloadStart;
  SendStateReport("INIT");
  SendStageEvent(StageEvent::kDownloadStart, 0);
  if (!RequestCompInfo()) return FailRequestCompInfo();
  KLOG("request compinfo success");
  if (cfg.install_action == 0 && !cfg.sdk_product.empty() && Hooks().stop_downloader_query) {
    std::thread([&cfg] { Hooks().stop_downloader_query(cfg.channel_id); }).join();
  }
  // A complete, matching cache skips downloading; otherwise Download fetches what
  // CheckComponentCache found missing or deleted.
  if (CheckComponentCache() || Download()) {
    KLOG("download success");
    state_ = kStateDownloadComplete;
    SendStateReport("complete");
    SendStageEvent(StageEvent::kDownloadComplete, 0);
    return 0;
  }
  return BadExit("download fail");
}

bool Install::RequestCompInfo() {
  // Components kept from the download stage let the install stage of the same run skip the
  // request.
  if (!components_.empty()) return true;
  GlobalConfig& cfg = Config();
  const bool sdk = !cfg.sdk_product.empty();
  const uint64_t key = cfg.channel_id;
  std::optional<data::ClientUpdateInfo> answer;
  // The download stage tries the cache first (SDK products only), then the service, and caches a
  // fresh answer; the install stage reads only the cache and remembers it did, so InstallStage can
  // delete the entry. Any other state yields no answer.
  if (state_.load() == kStateDownloadStart) {
    if (sdk && Hooks().load_cached_answer) answer = Hooks().load_cached_answer(key);
    if (!answer && Hooks().request_update_info)
      answer = Hooks().request_update_info([this](std::chrono::milliseconds pause) { return WaitUnlessStopped(pause); });
    if (sdk && answer && Hooks().store_cached_answer) Hooks().store_cached_answer(key, *answer);
  } else if (state_.load() == kStateInstallStart) {
    if (sdk && Hooks().load_cached_answer) {
      answer = Hooks().load_cached_answer(key);
      if (answer) answer_from_cache_ = true;
    }
  }
  if (!answer) return false;

  std::vector<data::Component> kept;
  for (auto& c : answer->components)
    if (cfg.full_install || KeepComponent(c, cfg)) kept.push_back(c);
  // One unsafe name fails the whole list with code 6 and the name as message; components_ is left
  // unchanged then.
  for (auto& c : kept) {
    if (!IsSafeComponentName(c.name)) {
      KLOG("refused component name from the update service: {}", c.name);
      cfg.error_code = 6;
      cfg.error_message = c.name;
      return false;
    }
  }
  cfg.main_version = answer->version;
  components_ = std::move(kept);
  total_size_ = 0;
  // The sum of the kept sizes is the denominator of download progress.
  for (auto& c : components_) total_size_ += c.size;
  return true;
}

bool Install::CheckComponentCache() {
  bool all = true;
  for (auto& c : components_) {
    fs::path p = ArchivePath(c);
    std::error_code ec;
    if (!fs::exists(p, ec) || ec) {
      all = false;
      continue;
    }
    std::string md5 = ArchiveMd5(p);
    // A mismatching archive is deleted so that Download fetches it again; a missing one only makes
    // the result false. An empty list counts as complete.
    if (!base::EqualsIgnoreCase(md5, c.md5)) {
      fs::remove(p, ec);
      all = false;
      continue;
    }
    KLOG("{} already download md5 {}", c.name, c.md5);
  }
  return all;
}

bool Install::Download() {
  GlobalConfig& cfg = Config();
  {
    std::lock_guard lk(downloader_mu_);
    // Made once and reused by later calls; its running MD5 reaches download_md5_ through the
    // digest callback.
    if (!downloader_) {
      segdl::Options o;
      o.ca_file = base::settings::Get(base::settings::kCaFile);
      // The archive is hashed while it downloads, so that its check costs no second read.
      o.running_hash_type = static_cast<int32_t>(segdl::HashType::kMd5);
      o.digest_functor = [this](const std::string& hex) {
        std::lock_guard lk(digest_mu_);
        download_md5_ = hex;
      };
      downloader_ = std::make_unique<segdl::Downloader>(o);
    }
    if (!downloading_) {
      // Thread count follows the hardware concurrency, at least 1; above 100 the downloader keeps
      // its own setting. It changes only while nothing downloads.
      int n = static_cast<int>(std::thread::hardware_concurrency());
      if (n < 1) n = 1;
      if (n <= 100) downloader_->setThreadNum(n);
    }
  }
  std::error_code ec;
  fs::create_directories(cfg.download_directory, ec);
  for (auto& c : components_) {
    KLOG("start download {}", c.name);
    SetCurrentComponent(c.name);
    fs::path p = ArchivePath(c);
    // CheckComponentCache deleted every mismatching archive, so one still here matched and counts
    // as done without a new hash.
    if (fs::exists(p, ec)) {
      ReportDownloadProgress(c, 100);
      done_size_ += c.size;
      continue;
    }
    {
      std::lock_guard lk(digest_mu_);
      // Cleared so a digest left from the previous component cannot stand for this one.
      download_md5_.clear();
    }
    if (!DoDownload(p, c)) return false;
    std::string md5;
    {
      std::lock_guard lk(digest_mu_);
      md5 = base::ToUpperAscii(download_md5_);
    }
    // Without a digest from the downloader the file is hashed from disk.
    if (md5.empty()) md5 = ArchiveMd5(p);
    if (!base::EqualsIgnoreCase(md5, c.md5)) {
      KLOG("compare md5 fail, local md5 {}, expect md5 {}", md5, c.md5);
      cfg.error_code = 7;
      // Code 7 records whether the bad file still exists, the URL and the MD5 found.
      cfg.detail_code_0 = fs::exists(p, ec) ? 1 : 0;
      cfg.error_message = c.url;
      cfg.error_message_1 = md5;
      return false;
    }
    done_size_ += c.size;
    KLOG("download success {}", c.name);
  }
  SendStateReport("active", 100, std::to_string(total_size_), std::to_string(total_size_));
  SetCurrentComponent({});
  return true;
}

bool Install::DoDownload(const fs::path& path, const data::Component& component) {
  GlobalConfig& cfg = Config();
  {
    std::unique_lock lk(control_mu_);
    // A paused run waits here before the component starts; Resume or Stop ends the wait, and a
    // stop records code 102.
    control_cv_.wait(lk, [&] { return control_ != 1; });
    if (control_ == 2) {
      cfg.error_code = 102;
      return false;
    }
  }
  segdl::Result r = DownloadWithRetry(path, component);
  // Only the user's stop ends the run as stopped; a download the watchdog cancelled on its
  // last attempt failed like any other and goes on to the fallback transport.
  if (r == segdl::Result::CANCELED && IsStopped()) {
    cfg.error_code = 102;
    return false;
  }
  // Any other failure records code 2 with the downloader's result, deletes the partial file and
  // tries the fallback hook; a fallback success clears both codes again.
  if (r != segdl::Result::SUCCESSED) {
    cfg.error_code = 2;
    cfg.detail_code_0 = static_cast<int32_t>(r);
    KLOG("curl download error, code: {}", static_cast<int>(r));
    std::error_code ec;
    fs::remove(path, ec);
    FallbackDownloadResult fr{0, -1};
    if (Hooks().fallback_download) {
      fr = Hooks().fallback_download(component.url, path.string(),
                                     [&](double percent) { ReportDownloadProgress(component, percent); });
    }
    if (fr.http_status > 399 || fr.error != 0) {
      cfg.detail_code_1 = fr.error;
      cfg.detail_code_2 = fr.http_status;
      KLOG("winhttp download error, httpcode {}, errorcode {}", fr.http_status, fr.error);
      return false;
    }
    cfg.error_code = 0;
    cfg.detail_code_0 = 0;
  }
  // The file from either transport must then be seen on disk before the component counts as
  // downloaded.
  return WaitForFileLanded({path});
}

segdl::Result Install::DownloadWithRetry(const fs::path& path, const data::Component& component) {
  // At least one attempt runs whatever the setting says; the watchdog's restart flag and progress
  // bonus start from zero for each component.
  const int attempts = static_cast<int>(std::max<int64_t>(1, base::settings::Get(base::settings::kDownloadAttempts)));
  const auto pause = std::chrono::milliseconds(base::settings::Get(base::settings::kDownloadRetryPauseMs));
  restart_requested_ = false;
  stall_bonus_ = 0;
  segdl::Result result = segdl::Result::UNKNOWN_ERROR;
  for (int i = 1;; ++i) {
    std::shared_future<segdl::Result> fut;
    {
      std::lock_guard lk(downloader_mu_);
      if (IsStopped()) return segdl::Result::CANCELED;
      downloading_ = true;
      fut = downloader_->start(
          component.url, path.string(), {},
          [this, &component](int64_t total, int64_t downloaded) {
            if (total <= 0) return;
            double percent = static_cast<double>(downloaded) * 100.0 / static_cast<double>(total);
            double bonus = stall_bonus_.load();
            if (percent + bonus <= 98) percent += bonus;
            ReportDownloadProgress(component, percent);
          },
          [this](int64_t speed) {
            if (SpeedBasedRetryStrategy(speed)) restart_requested_ = true;
          });
      // Kept so Stop can wait for this attempt to end.
      download_future_ = fut;
    }
    // Blocks until the attempt ends, by success, failure, Stop or the watchdog's stop.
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
      downloader_->stop();
    }
    // A stop during the pause must not start the next attempt.
    if (!WaitUnlessStopped(pause)) return segdl::Result::CANCELED;
    // Example: with 3 attempts, tries 1 to 3 run, each failure followed by the pause, and the
    // third's result is returned.
    if (i >= attempts) return result;
  }
}

bool Install::SpeedBasedRetryStrategy(int64_t speed) {
  const int stall_samples = static_cast<int>(base::settings::Get(base::settings::kWatchdogStallSamples));
  const int bonus_every = static_cast<int>(std::max<int64_t>(1, base::settings::Get(base::settings::kWatchdogBonusEvery)));
  // A sample counts as stalled only when it and the one before are both zero, so the first zero
  // after movement still resets the count.
  if (speed != 0 || last_speed_ != 0) {
    zero_speed_count_ = 0;
  } else {
    ++zero_speed_count_;
    // Example: with a bonus every 2, stalled samples 2, 4 and 6 each add one point to the progress
    // bonus.
    if (zero_speed_count_ % bonus_every == 0) stall_bonus_ = stall_bonus_.load() + 1;
    // Reaching the stall limit nudges the downloader with a pause, sleep and resume; the fourth
    // time since the last restart it stops the downloader instead, ending the attempt so
    // DownloadWithRetry can try again.
    if (zero_speed_count_ >= stall_samples) {
      ++nudge_count_;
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
    // While paused nothing is reported except one "paused" after each Pause.
    if (control_ == 1) {
      if (pause_pending_.exchange(false)) SendStateReport("paused");
      return;
    }
  }
  {
    std::lock_guard lk(progress_mu_);
    auto now = std::chrono::steady_clock::now();
    // The first call only starts the clock; after that at most one report goes out every 500 ms.
    if (!progress_clock_started_) {
      progress_clock_started_ = true;
      last_progress_ = now;
      return;
    }
    if (now - last_progress_ < 500ms) return;
    last_progress_ = now;
  }
  // Example: done 300, a 200-byte component at 50%, total 1000: overall 400 and fraction 0.4; the
  // state report gets 0.4, the notify object 40.
  double overall = percent / 100.0 * static_cast<double>(component.size) + static_cast<double>(done_size_);
  double fraction = total_size_ ? overall / static_cast<double>(total_size_) : 0;
  state_ = kStateDownloading;
  SendStateReport("active", fraction, std::to_string(static_cast<uint64_t>(overall)), std::to_string(total_size_));
  Notify({kStateDownloading, component.type, fraction * 100, std::nullopt});
}

// ---------------------------------------------------------------------------------------
// Install stage

int32_t Install::InstallStage() {
  state_ = kStateInstallStart;
  SendStateReport("BeginInstall");
  SendStageEvent(StageEvent::kInstallStart, 0);
  Notify({kStateInstallStart});
  // Each step records its own error code before BadExit reports it.
  if (!RequestCompInfo()) return FailRequestCompInfo();
  if (!SetPreRegistry()) return BadExit("set pre registery fail");
  KLOG("set pre registery success");
  if (!ReleaseUnzipTool()) return BadExit("release 7za fail");
  if (!InstallComps()) return BadExit("install comps fail");
  KLOG("install comps success");
  if (!SetPostRegistry()) return BadExit("set post registery fail");
  KLOG("set post registery success");
  // The uninstall entry, URL protocol and auto-start switches cannot fail the stage.
  WriteUninstallEntry();
  auto launcher = ProductLocations::Current().KindInstallDir(kComponentStore) / "KelvaneLauncher.exe";
  RegisterUrlProtocol("Kelvane", "Kelvane class", launcher.string());
  SetAutoStartSwitches();
  // The cached answer is deleted only when this stage took it from the cache.
  if (answer_from_cache_ && Hooks().delete_cached_answer) Hooks().delete_cached_answer(Config().channel_id);
  // Counted once per process, even when several Install objects finish.
  static std::once_flag counted;
  std::call_once(counted, [] {
    if (Hooks().count_install) Hooks().count_install();
  });
  state_ = kStateInstalled;
  SendStateReport("Installed");
  SendStageEvent(StageEvent::kInstallComplete, 0);
  Notify({kStateInstalled});
  return 0;
}

bool Install::SetPreRegistry() {
  GlobalConfig& cfg = Config();
  const std::string key = ProductLocations::Current().ProductKey();
  if (!base::reg::WriteString(kHKLM, key, "InstallPath", cfg.install_dir.string()) ||
      !base::reg::WriteString(kHKLM, key, "KelvaneData", cfg.data_dir.string())) {
    cfg.error_code = 4;
    return false;
  }
  return true;
}

bool Install::ReleaseUnzipTool() {
  GlobalConfig& cfg = Config();
  std::error_code ec;
  // The folder must be ours and closed to others before the plugin lands in it.
  const fs::path dir = ProductLocations::Current().TempProductDir(kTempInstallResources);
  // A temp folder other than the one chosen at construction fails the release as permission
  // denied.
  if (dir.empty() || dir != unpack_library_path_.parent_path()) ec = std::make_error_code(std::errc::permission_denied);
  // With an empty resource nothing is written and only an existing file at the path is waited for.
  auto bytes = platform::FindResource("CUSTOM", 103);
  if (!ec && !bytes.empty()) {
    // Written next to itself and renamed, so a loaded older copy is never overwritten in place.
    fs::path tmp = unpack_library_path_;
    tmp += ".tmp";
    fs::remove(tmp, ec);  // a leftover of ours: the folder is private
    // Exclusive creation fails on an existing file, hence the removal first; the mode keeps the
    // file to its owner.
    platform::UniqueFd out = platform::CreateExclusive(tmp, 0700);
    if (!out.valid() || !platform::WriteAll(out.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
      ec = std::make_error_code(std::errc::io_error);
    // Closed before the rename so the file is complete under its final name.
    out.Reset();
    if (!ec) fs::rename(tmp, unpack_library_path_, ec);
  }
  if (ec) {
    KLOG("ReleaseRC false, file path: {}, native code: {}", unpack_library_path_.string(), ec.value());
    // Code 8 carries the system error and the plugin's path.
    cfg.error_code = 8;
    cfg.detail_code_0 = ec.value();
    cfg.error_message = unpack_library_path_.string();
    return false;
  }
  return WaitForFileLanded({unpack_library_path_});
}

bool Install::InstallComps() {
  GlobalConfig& cfg = Config();
  const size_t n = components_.size();
  for (size_t i = 0; i < n; ++i) {
    const data::Component& c = components_[i];
    SetCurrentComponent(c.name);
    fs::path dir = UnpackDir(c);
    state_ = kStateInstalling;
    SendStateReport("Installing");
    // Progress counts components begun: the 2nd of 4 reports 50%.
    Notify({kStateInstalling, c.type, static_cast<double>(i + 1) / static_cast<double>(n) * 100.0, n});
    KLOG("start install {}", c.name);
    if (!UnzipComponent(c, dir)) return false;
    KLOG("extract file success");
    if (!CheckComponentFiles(c, dir) || !ExecuteSetup(dir)) return false;
    KLOG("execute setup success");
    // With install UI 1 each archive is deleted once its component is set up.
    if (cfg.install_ui == 1) {
      std::error_code ec;
      fs::remove(ArchivePath(c), ec);
    }
    KLOG("install success {}", c.name);
  }
  SetCurrentComponent({});
  return true;
}

bool Install::UnzipComponent(const data::Component& component, const fs::path& directory) {
  GlobalConfig& cfg = Config();
  // One unpacker per component, so the plugin is loaded on the first Extract of each.
  Unpacker unpacker(unpack_library_path_);
  const int32_t code_before = cfg.error_code, detail_before = cfg.detail_code_0;
  // Up to three attempts; a stop is honored only between them, and the folder is wiped before each
  // so no earlier attempt's files remain.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0 && IsStopped()) {
      cfg.error_code = 102;
      return false;
    }
    std::error_code ec;
    if (fs::exists(directory, ec)) RemoveTreeWithRetries(directory);
    UnpackResult r;
    // An extract hook, when set, replaces the plugin.
    if (Hooks().extract) {
      r.code = Hooks().extract(ArchivePath(component).string(), directory.string(), r.message);
    } else {
      r = unpacker.Extract(ArchivePath(component), directory);
    }
    if (r.code == 0) {
      // A retry that worked clears the failure the earlier attempts recorded.
      cfg.error_code = code_before;
      cfg.detail_code_0 = detail_before;
      return true;
    }
    // Code 5 with the plugin's code remains when all three attempts fail.
    cfg.error_code = 5;
    cfg.detail_code_0 = r.code;
    KLOG("extract file fail, error code: {}, error message: {}", r.code, r.message);
  }
  return false;
}

bool Install::CheckComponentFiles(const data::Component& component, const fs::path& directory) {
  // Only the store component is checked, for its launcher, uninstaller and icon.
  if (component.type != kComponentStore) return true;
  return WaitForFileLanded({directory / "KelvaneLauncher.exe", directory / "Uninstall.exe", directory / "resources/icon/apk.ico"});
}

bool Install::ExecuteSetup(const fs::path& directory) {
  GlobalConfig& cfg = Config();
  ArgumentMap args{{"install", "1"}, {"no-create-desktop-link", "1"}, {"no-create-start-menu-link", "1"}};
  // The service switch is added, with no value, only when auto-start is off.
  if (cfg.auto_start_market == 0) args["no-create-service"] = "";
  const std::string line = BuildCommandLine(args);
  // Only a regular file inside the component folder runs, from the descriptor it was
  // checked on (the archive can carry no link, and nothing may swap it in between).
  const fs::path setup = directory / "Setup.exe";
  platform::FileStatus status;
  platform::UniqueFd program = platform::OpenRegularNoFollow(setup, &status, /*single_link=*/true);
  int code = 0;
  if (!program.valid()) {
    KLOG("refused to run {}", status.message);
    // A missing Setup.exe reports ENOENT; any other refusal reports EPERM.
    code = status.code == platform::FileStatus::Code::kNotFound ? ENOENT : EPERM;
  } else {
    platform::StartOptions o;
    o.wait = true;
    o.program_fd = program.get();
    auto r = platform::StartProcess(setup, SplitCommandLine(line), o);
    // A process with no exit code counts as -1; one that could not start gives its start error.
    // Any nonzero result records code 3.
    code = r.started ? r.exit_code.value_or(-1) : r.error;
  }
  if (code == 0) return true;
  cfg.error_code = 3;
  cfg.detail_code_0 = code;
  KLOG("execute setup fail, code: {}", code);
  return false;
}

bool Install::WaitForFileLanded(const std::vector<fs::path>& paths) {
  auto all_there = [&]() -> const fs::path* {
    for (auto& p : paths) {
      std::error_code ec;
      if (!fs::exists(p, ec)) return &p;
    }
    return nullptr;
  };
  // Polls once a second up to the configured number of times, then checks once more; with a count
  // of zero only that last check runs.
  const int64_t checks = base::settings::Get(base::settings::kFileLandedChecks);
  GlobalConfig& cfg = Config();
  for (int64_t i = 0; i < checks; ++i) {
    if (!all_there()) return true;
    // A stop while waiting ends with 102 rather than a missing-file error.
    if (!WaitUnlessStopped(1s)) {
      cfg.error_code = 102;
      return false;
    }
  }
  const fs::path* missing = all_there();
  if (!missing) return true;
  cfg.error_code = 9;
  // Code 9 names only the first missing file, by file name alone.
  cfg.error_message = missing->filename().string();
  KLOG("file not found, {}", cfg.error_message);
  return false;
}

bool Install::SetPostRegistry() {
  GlobalConfig& cfg = Config();
  auto& loc = ProductLocations::Current();
  // With no client type set for the run it is derived: 0 when the list holds both box and image
  // components, 1 otherwise. A set type is stored only when none is stored yet.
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
  if (!base::reg::WriteString(kHKLM, loc.ProductKey(), "Version", cfg.main_version)) {
    cfg.error_code = 4;
    return false;
  }
  return true;
}

void Install::WriteUninstallEntry() {
  auto& loc = ProductLocations::Current();
  const std::string key = fmt::format("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{}", "Kelvane");
  const std::string uninstall = (loc.KindInstallDir(kComponentStore) / "Uninstall.exe").string();
  // Write results are not checked, so a failure here does not fail the install.
  base::reg::WriteString(kHKLM, key, "DisplayIcon", uninstall);
  base::reg::WriteString(kHKLM, key, "UninstallString", uninstall);
  base::reg::WriteString(kHKLM, key, "DisplayName", "MarovinZebmart");
  base::reg::WriteString(kHKLM, key, "DisplayVersion", Config().main_version);
  base::reg::WriteString(kHKLM, key, "Publisher", "Marovin Technology Co., Ltd.");
}

void Install::SetAutoStartSwitches() {
  const std::string key = ProductLocations::Current().SettingsKeyPath();
  // Both switches get the same value: 1 when auto-start is on, 0 otherwise.
  const int64_t on = Config().auto_start_market != 0 ? 1 : 0;
  base::reg::WriteNumber(kHKLM, key, "KelvaneAutoStartSwitch", on);
  base::reg::WriteNumber(kHKLM, key, "AppStoreAutoStartSwitch", on);
}

}  // namespace installer
