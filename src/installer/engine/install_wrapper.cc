#include "installer/engine/install_wrapper.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "base/current.h"
#include "base/logger.h"
#include "base/reg_helpers.h"
#include "installer/engine/background_tasks.h"
#include "installer/engine/command_line.h"
#include "installer/run/global_config.h"
#include "installer/engine/install_hooks.h"
#include "installer/engine/product_locations.h"
#include "platform/desktop_entry.h"
#include "platform/owned_files.h"
#include "platform/shell_folders.h"

namespace installer {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr std::chrono::seconds kJoinAfterFinalState{30};
}  // namespace

FrontEndHooks& FrontHooks() { return base::Current<FrontEndHooks>::Require("FrontEndHooks"); }

InstallWrapper::~InstallWrapper() {
  // Exit() joins the thread or lets it go; one that neither happened to runs on, on its own
  // share of the task.
  if (install_thread_ != 0) runner_->Release(install_thread_);
}

void InstallWrapper::SetTask(std::shared_ptr<Install> task) {
  task_ = std::move(task);
}

bool InstallWrapper::StartInstallThread() {
  std::lock_guard lk(exit_mu_);  // a stop from the store may be in Exit already
  runner_ = &BackgroundTasks();
  if (stopped_before_start_) return false;
  install_thread_ = runner_->Start("install", [task = task_](std::stop_token) { task->Run(); });
  if (install_thread_ == 0) KLOG("install thread not started: the process is ending");
  install_thread_started_ = install_thread_ != 0;
  return install_thread_ != 0;
}

void InstallWrapper::ExitByPerson() {
  {
    std::lock_guard lk(exit_mu_);
    if (!install_thread_started_ && record_.SetCodeIfNone(InstallResult::kStoppedByUser)) {
      KLOG("stopped before the install started, result {}", ToInt(InstallResult::kStoppedByUser));
      stopped_before_start_ = true;
    }
  }
  Exit();
}

void InstallWrapper::Exit() { ExitAnswering({}); }

namespace {
// Waits through `wait` (true: done) for at most `total`; with `answer`, in slices of 20 ms
// with `answer` called between them.
bool WaitAnswering(std::chrono::milliseconds total, const std::function<bool(std::chrono::milliseconds)>& wait,
                   const std::function<void()>& answer) {
  if (!answer) return wait(total);
  const auto deadline = std::chrono::steady_clock::now() + total;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (wait(std::clamp(left, 0ms, 20ms))) return true;
    if (left <= 0ms) return false;
    answer();
  }
}
}  // namespace

void InstallWrapper::ExitAnswering(const std::function<void()>& answer) {
  exit_flag_.exchange(true);
  if (task_) task_->Stop();
  std::lock_guard lk(exit_mu_);
  if (install_thread_ == 0) return;
  if (task_ && WaitAnswering(3s, [&](auto t) { return task_->WaitForFinalState(t); }, answer)) {
    KLOG("install_task exit, success");
    // In a final state Run only reports and returns; the bound keeps a hung report from
    // holding the exit forever.
    if (!WaitAnswering(kJoinAfterFinalState, [&](auto t) { return runner_->Wait(install_thread_, t); }, answer)) {
      KLOG("install thread did not return after its final state");
      runner_->Release(install_thread_);
    }
    install_thread_ = 0;
  } else {
    InstallResult code = record_.code();
    KLOG("install_task exit, error_code: {}", ToInt(code));
    if (code == InstallResult::kSuccess || code == InstallResult::kStoppedByUser) {
      code = InstallResult::kTaskDidNotEnd;
      record_.SetCode(code);
    }
    // The detached task may still record codes of its own; the run ends with this one.
    abandoned_code_ = code;
    // The stop rule lets it run on; it holds its own share of the task, and the process
    // object ends the process if it is still running then.
    runner_->Release(install_thread_);
    install_thread_ = 0;
  }
}

void InstallWrapper::MarkProductComplete() {
  if (!task_ || !task_->installed_product()) return;
  if (platform::Status s = ProductLocations::Current().MarkInstallComplete(); !s.ok()) {
    KLOG("install complete mark not written: {}", s.message);
    return;
  }
  KLOG("install complete");
  StepDone("complete-mark");
}

InstallResult InstallWrapper::FinishRun() {
  std::call_once(finish_once_, [this] {
    const InstallResult abandoned = abandoned_code_.load();
    final_code_ = abandoned != InstallResult::kSuccess ? abandoned : record_.code();
    if (final_code_ != InstallResult::kSuccess && !stopped_before_start_ && FrontHooks().dt_error)
      FrontHooks().dt_error(ToInt(final_code_));
  });
  return final_code_;
}

void InstallWrapper::OnUserInstallCtrl(const InstallControlRecord& control) {
  if (!task_) return;
  const GlobalConfig& cfg = config_;
  if (control.app_id.value_or("") != cfg.app_id || control.source.value_or("") != cfg.sdk_product) return;
  switch (control.action) {
    case 0:
      task_->Resume();
      KLOG("[user-ctrl] resume");
      break;
    case 1:
      task_->Pause();
      KLOG("[user-ctrl] pause");
      break;
    case 2:
      KLOG("[user-ctrl] stop");
      Exit();
      break;
    default:
      break;
  }
}

void InstallSilent::SetExitFlag() {
  {
    std::lock_guard lk(silent_mu_);
    exit_flag_ = true;
  }
  silent_cv_.notify_all();
}

void InstallSilent::Exec() {
  const GlobalConfig& cfg = config_;
  tty_ = platform::IsTerminal(fileno(stderr));
  if (FrontHooks().common_action) FrontHooks().common_action("start");
  if (ProductLocations::Current().IsProductInstalled()) {
    HandleInstallState({kStateFinished});
    return;
  }
  if (!StartInstallThread()) SetExitFlag();
  {
    std::unique_lock lk(silent_mu_);
    silent_cv_.wait(lk, [&] { return exit_flag_.load(); });
  }
  Exit();
  if (tty_) fprintf(stderr, "\n");
  // Shortcuts (and the desktop marker) only for a product that is now installed.
  // (A repair that found nothing to do changed nothing, shortcuts included.)
  const bool installed = task_ && task_->state() == kStateFinished && cfg.repair_outcome.load() != 1;
  if (FinishRun() == InstallResult::kSuccess && installed && cfg.install_action != 1) {
    CreateShortcutsAfterRun(cfg);
    MarkProductComplete();
  }
}

void InstallSilent::Exit() {
  InstallWrapper::Exit();
  SetExitFlag();
}

void InstallSilent::HandleInstallState(const InstallStateRecord& record) {
  if (tty_) DrawProgressLine(record);
  switch (record.state) {
    case kStateFinished:
      if (FrontHooks().common_action) FrontHooks().common_action("complete");
      if (config_.pullup_type != 0 && FrontHooks().pull_up_store) FrontHooks().pull_up_store();
      SetExitFlag();
      break;
    case kStateFailed:
    case kStateStopped:
      // The error event goes out once, when the run is over (FinishRun).
      SetExitFlag();
      break;
    default:
      break;
  }
}

// One live line on a terminal: state, component, percent and speed.
void InstallSilent::DrawProgressLine(const InstallStateRecord& record) {
  static const char* kNames[] = {"created", "starting", "fetching components", "downloading", "downloaded",
                                 "installing", "installing", "installed", "done"};
  std::lock_guard lk(line_mu_);
  std::string state = record.state >= 0 && record.state <= 8 ? kNames[record.state]
                      : record.state == kStateFailed         ? "failed"
                                                             : "stopped";
  std::string line = fmt::format("[kelvane] {:<20}", state);
  // The install thread changes the component while downloader threads draw: ask the task.
  const std::string component = task_ ? task_->current_component() : std::string();
  if (!component.empty()) line += fmt::format(" {:<16}", component);
  if (record.percent) line += fmt::format(" {:6.2f}%", *record.percent);
  if (record.state == kStateDownloading && record.percent && task_) {
    auto now = std::chrono::steady_clock::now();
    double dt = std::chrono::duration<double>(now - speed_at_).count();
    if (speed_at_.time_since_epoch().count() != 0 && dt > 0.2) {
      double bytes = (*record.percent - speed_percent_) / 100.0 * static_cast<double>(task_->total_size());
      bytes_per_second_ = std::max(0.0, bytes / dt);
    }
    if (dt > 0.2 || speed_at_.time_since_epoch().count() == 0) {
      speed_at_ = now;
      speed_percent_ = *record.percent;
    }
    line += fmt::format("  {:.1f} MiB/s", bytes_per_second_ / (1024.0 * 1024.0));
  }
  if (record.state == kStateFailed) line += fmt::format(" (result {})", ToInt(record_.code()));
  fprintf(stderr, "\r%-90s", line.c_str());
  fflush(stderr);
}

bool CreateStoreShortcut(int from) {
  auto& loc = ProductLocations::Current();
  platform::DesktopEntry entry;
  const fs::path target = loc.KindInstallDir(kComponentStore) / "KelvaneLauncher.exe";
  entry.exec = {target.string()};
  for (auto& a : SplitCommandLine(BuildCommandLine({{"from", std::to_string(from)}, {"launch-proc-name", "KelvaneStore.exe"}})))
    entry.exec.push_back(a);
  std::string name = "MarovinZebmart-畅玩手机软件游戏";
  if (from == 2 && loc.ClientType() == 4) name = "Zebmart：小游戏盒子";
  entry.name = name;
  // The folder is made by WriteDesktopEntry (as the desktop user when it is theirs); an
  // existing link of the same name is replaced there in one rename.
  fs::path folder = from == 2 ? platform::DesktopDir() : platform::StartMenuProgramsDir();
  fs::path file = folder / fmt::format("{}{}", name, ".desktop");
  if (from == 2) base::reg::WriteString(base::reg::kHKCU, loc.EnvKeyPath() + "\\Values", "LastLnk", name);
  return platform::WriteDesktopEntry(file, entry);
}

void CreateShortcutsAfterRun(const GlobalConfig& cfg) {
  auto& loc = ProductLocations::Current();
  const std::string mark_key = loc.ProductKey() + "\\Mark";
  if (cfg.desktop_link_touched && cfg.create_desktop_link == 0) {
    base::reg::WriteNumber(base::reg::kHKCU, mark_key, kDesktopLinkMarkValue, 1);
  } else if (base::reg::ReadNumber(base::reg::kHKCU, mark_key, kDesktopLinkMarkValue, 0) == 0 &&
             cfg.create_desktop_link == 1) {
    if (CreateStoreShortcut(2)) base::reg::WriteNumber(base::reg::kHKCU, mark_key, kDesktopLinkMarkValue, 1);
  }
  StepDone("desktop-shortcut");
  if (cfg.create_start_menu_link == 1) CreateStoreShortcut(4);
  StepDone("start-menu-shortcut");
}

}  // namespace installer
