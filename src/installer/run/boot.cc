#include "installer/run/boot.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/logger.h"
#include "installer/engine/repair.h"
#include "installer/services/env_info_object.h"
#include "installer/run/global_config.h"
#include "installer/engine/install_wrapper.h"
#include "installer/services/installer_events.h"
#include "installer/services/installer_ipc.h"
#include "installer/services/library_objects.h"
#include "installer/services/self_update.h"
#include "installer/ui/install_window.h"
#include "installer/ui/message_box.h"
#include "installer/ui/sdk_window.h"
#include "installer/run/wiring.h"
#include "base/reg_helpers.h"
#include "pylora/pylora_client.h"
#include "installer/run/process.h"
#include "installer/engine/product_locations.h"
#include "platform/crash_handler.h"
#include "platform/desktop_user.h"
#include "platform/firewall.h"
#include "platform/named_mutex.h"
#include "platform/owned_files.h"
#include "platform/process.h"
#include "platform/program_lookup.h"
#include "platform/resources.h"
#include "platform/sandbox.h"
#include "platform/session_bus.h"
#include "platform/shell_folders.h"
#include "platform/volumes.h"
#include "skinui/app.h"

namespace installer {
namespace fs = std::filesystem;

namespace {

// The crash line's descriptor for the fatal-signal handler, which has no other way to reach
// the process object; set and cleared by Process (Initialize, Shutdown), -1 when none.
std::atomic<int> g_crash_fd{-1};

void LogPlatformDiagnostic(const std::string& line) { KLOG("{}", line); }

// Runs inside a signal handler: formats with no allocation and writes straight to the log.
void OnCrash(int sig, void* address) {
  const int fd = g_crash_fd.load();
  if (fd < 0) return;
  char buf[160];
  auto r = fmt::format_to_n(buf, sizeof buf - 1, "Crash!!!, exception code: {}, exception address: {}\n", sig, address);
  platform::WriteCrashLine(fd, buf, r.size < sizeof buf - 1 ? r.size : sizeof buf - 1);
}

std::string CommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a.find(' ') != std::string::npos ? "\"" + a + "\"" : a;
  }
  return out;
}

}  // namespace

void EnsureFirewallRule(const std::string& name, const std::string& application_path) {
  if (auto rule = platform::firewall::Find(name)) {
    bool ok = true;
    if (rule->application_path != application_path) {
      rule->application_path = application_path;
      ok = platform::firewall::Update(*rule);
    }
    if (ok && !rule->enabled) {
      rule->enabled = true;
      ok = platform::firewall::Update(*rule);
    }
    if (ok) return;
  }
  if (platform::firewall::Find(name)) platform::firewall::Remove(name);
  platform::FirewallRule rule;
  rule.name = name;
  rule.application_path = application_path;
  rule.action = "allow";
  rule.profiles = "all";
  rule.enabled = true;
  platform::firewall::Add(rule);
}

void RemoveFirewallRule(const std::string& name) {
  if (platform::firewall::Find(name)) platform::firewall::Remove(name);
}

std::string SingleInstanceMutexName(int install_action, uint64_t channel_id, bool elevated) {
  std::string base_name = "KelvaneInstaller.exe";
  bool global = true;
  if (install_action == 1) {
    base_name = fmt::format("{}-{}", "KelvaneInstaller.exe", channel_id);
    global = elevated;
  }
  return fmt::format("{}{}", global ? "Global\\" : "", base_name);
}

platform::NamedMutex::Scope SingleInstanceScope(const std::string& name) {
  return name.rfind("Global\\", 0) == 0 ? platform::NamedMutex::Scope::kMachine : platform::NamedMutex::Scope::kShared;
}

void RemoveInstallResources() {
  fs::path dir = ProductLocations::Current().TempProductDir(kTempInstallResources);
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool Process::Initialize() {
  GlobalConfig& config = config_;
  bool first = false;
  bool log_open = false;
  std::call_once(log_once_, [&] {
    log_open = logger_.Open("kelvane_install", base::Logger::OpenMode::kAppend);
    platform::SetDiagnosticSink(&LogPlatformDiagnostic);
    first = true;
  });
  if (first) KLOG("[cmd]: {}", CommandLine(config.arguments()));
  if (first && !log_open) {
    // The temporary folder holds the log and the unpack plugin: when it cannot be ours (another
    // user made it first, say), nothing would be logged and the install would fail only after
    // downloading everything. Stop now and say where.
    const fs::path temp = platform::TempDir();
    const platform::FileStatus s = platform::EnsurePrivateDir(temp, temp / "Marovin" / "Kelvane");
    if (!s.ok()) {
      std::fprintf(stderr, "KelvaneInstaller.exe: cannot use the temporary folder: %s\n", s.message.c_str());
      record_.SetCode(InstallResult::kTempFolderRefused);
      start_failure_ = InstallResult::kTempFolderRefused;
      return false;
    }
  }

  bool go_on = true;
  std::call_once(init_once_, [&] {
    locations_.SetProductName("Kelvane");
    const fs::path exe = platform::CurrentExePath();
    config.Init(platform::SystemVolumes(), exe);

    EnsureFirewallRule(kFirewallRuleName, exe.string());

    // The analytics set-up asks the product facts (the OpenGL check needs the store's folder).
    EnsureInstallerProductFacts();
    libraries_ = std::make_unique<LibraryObjects>();
    UseLibraryObjects(libraries_.get());
    SetupAnalytics(*libraries_);
    ConnectHooks();  // before self-update, so its service requests are monitored too

    if (!config.disable_self_update && RunSelfUpdateCheck([](int step, int result) { ReportSelfUpdateStep(step, result); })) {
      KLOG("self update, exit...");
      go_on = false;
      return;
    }

    fs::path log = logger_.path();
    if (!log.empty()) {
      crash_fd_ = platform::OpenForAppend(log, 0600);
      g_crash_fd = crash_fd_.get();
    }
    platform::InstallCrashHandler(&OnCrash);

    // The skin the windows are built from: the package linked into this executable.
    skin_.SetResourcePath(exe.parent_path().string());
    const auto package = platform::FindResource("ZIPRES", 102);
    if (package.empty() || !skin_.SetZip(package)) KLOG("no skin package in this executable");

    InitInstallerIpc();

    // A damaged installed product (or --repair) makes this run a repair.
    DecideRepair(config, locations_);
    if (!locations_.IsProductInstalled()) {
      bool elevated = platform::IsElevated();
      std::string name = SingleInstanceMutexName(config.install_action, config.channel_id, elevated);
      auto mutex = std::make_unique<platform::NamedMutex>();
      auto outcome = mutex->Create(name, SingleInstanceScope(name));
      if (outcome == platform::NamedMutex::Outcome::kError) {
        // Not another installer: the lock itself cannot be had (no rights, a broken runtime
        // folder). Say so and stop with a failure rather than pretend someone else runs.
        record_.SetCode(InstallResult::kCannotLock);
        KLOG("cannot make the single-instance lock {}, result {}", name, ToInt(InstallResult::kCannotLock));
        std::fprintf(stderr, "KelvaneInstaller.exe: cannot make the single-instance lock %s\n", name.c_str());
        start_failure_ = InstallResult::kCannotLock;
        go_on = false;
        return;
      }
      if (outcome != platform::NamedMutex::Outcome::kCreated) {
        record_.SetCode(InstallResult::kAnotherInstallerRunning);
        KLOG("another installer is running ({}), result {}", name, ToInt(InstallResult::kAnotherInstallerRunning));
        if (config.install_mode != 2) {
          KLOG("{}", "检测到有另一安装进程运行中。");
          if (StartWindowToolkit()) {
            // The chat group of the windows, from the same service.
            ShowAnotherInstallerRunning(nullptr, FetchFeedbackSettings());
            // The running installer's window, so the person finds it.
            if (!skinui::ShowWindowOfClass("kelvane_install")) KLOG("no kelvane_install window to show");
          }
        }
        ReportError();
        // The run ends at once, and its exit code says why.
        start_failure_ = InstallResult::kAnotherInstallerRunning;
        go_on = false;
        return;
      }
      instance_mutex_ = std::move(mutex);
    }
    RemoveInstallResources();
  });
  return go_on;
}

void Process::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    // A toast still on its way gets its answer logged while the log is open (bounded by the
    // service's time-out).
    if (!toasts_.Drain(std::chrono::seconds(6))) KLOG("toast: no answer before the end of the run");
    // The run is over: background work that checks its stop token ends now (the process
    // object joins it when it ends).
    tasks_.RequestStop();
    ShutdownInstallerIpc();
    // Native windows end with the toolkit; the window objects stay until their owners drop them.
    if (toolkit_started_) {
      LogLoopStats();
      skinui::Shutdown();
    }
    RemoveFirewallRule(kFirewallRuleName);
    // The tasks that report with the client (the env_status report, the first event, the
    // virtualization record) end before the client goes.
    ShutdownAnalytics(kTaskDeadline);
    UseLibraryObjects(nullptr);
    libraries_.reset();
    // Released here, not when this object ends: an install thread the stop rule let go may
    // keep the process alive past this point, and the next installer must not wait for it.
    if (instance_mutex_) instance_mutex_->Close();
    logger_.Close();
    g_crash_fd = -1;
    crash_fd_.Reset();
  });
}

std::vector<std::string> PkexecArguments(const std::vector<std::string>& args, const ElevationEnvironment& env) {
  // pkexec authorizes this program itself, so its prompt names the installer (and, with the
  // installer's polkit action in place, says why). pkexec hands the program an environment
  // of its own; the person's display goes along as arguments the elevated run takes back.
  std::vector<std::string> out{env.executable.string()};
  for (const auto& [name, value] : env.display_variables) {
    for (const auto& [option, variable] : kPassedDisplayOptions)
      if (name == variable) out.insert(out.end(), {option, value});
  }
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::vector<std::pair<std::string, std::string>> PassedDisplayVariables(
    const std::vector<std::string>& args, uid_t person, const std::function<bool(const fs::path&)>& persons_file) {
  std::vector<std::pair<std::string, std::string>> out;
  auto value_of = [&args](const char* option) -> std::optional<std::string> {
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == option) return args[i + 1];
    return std::nullopt;
  };
  if (auto display = value_of("--desktop-display")) {
    // An X display name: [host]:number[.screen], nothing a shell or a path could hide in.
    const std::string& d = *display;
    const size_t colon = d.rfind(':');
    const bool good = colon != std::string::npos && colon + 1 < d.size() && d.size() < 256 &&
                      d.find_first_not_of("0123456789.", colon + 1) == std::string::npos &&
                      d.substr(0, colon).find_first_not_of(
                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_/") == std::string::npos &&
                      std::isdigit(static_cast<unsigned char>(d[colon + 1]));
    if (good) out.emplace_back("DISPLAY", d);
  }
  if (auto wayland = value_of("--desktop-wayland-display")) {
    // A bare socket name lives in the person's runtime folder; the elevated run has none of
    // its own to resolve it against, so it gets the whole path.
    const std::string& w = *wayland;
    if (!w.empty() && w.size() < 256 && w.find('/') == std::string::npos && w != "." && w != "..")
      out.emplace_back("WAYLAND_DISPLAY", "/run/user/" + std::to_string(person) + "/" + w);
  }
  if (auto xauthority = value_of("--desktop-xauthority")) {
    if (fs::path(*xauthority).is_absolute() && persons_file(*xauthority)) out.emplace_back("XAUTHORITY", *xauthority);
  }
  return out;
}

int RunWithoutRights(const std::vector<std::string>& args, const ElevationEnvironment& env) {
  if (!env.display.empty() && !env.pkexec.empty()) {
    platform::StartOptions o;
    o.wait = true;
    platform::StartResult r = platform::StartProcess(env.pkexec, PkexecArguments(args, env), o);
    if (r.started && r.exit_code) return *r.exit_code;
    std::fprintf(stderr, "KelvaneInstaller.exe: cannot start %s (error %d); run it with sudo\n", env.pkexec.c_str(),
                 r.error);
    return ToInt(InstallResult::kNeedsRights);
  }
  std::fprintf(stderr,
               "KelvaneInstaller.exe installs for every user of this machine and needs administrator rights: "
               "run it with sudo.\n");
  return ToInt(InstallResult::kNeedsRights);
}

ElevationEnvironment CurrentElevationEnvironment() {
  ElevationEnvironment env;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"}) {
    const char* value = std::getenv(name);
    if (value && *value) env.display_variables.emplace_back(name, value);
  }
  for (const auto& [name, value] : env.display_variables)
    if (name != "XAUTHORITY") env.display = value;
  env.pkexec = platform::FindProgram("pkexec").value_or(std::filesystem::path{});
  env.executable = platform::CurrentExePath();
  return env;
}

namespace {
// The environment of a run elevated for another person, set before any thread or library
// reads it. A run that pkexec started gets the person's display back from its arguments. No
// library of this root process may start a session bus of its own (D-Bus clients autolaunch
// one through the display when none is named): the bus is the person's, and only the
// programs started as them use it.
void PrepareElevatedEnvironment(int argc, const char* const* argv) {
  const uid_t person = platform::DesktopUserId();
  if (!platform::IsElevated() || person == 0) return;
  platform::NameSessionBusForThisProcess();
  const char* pkexec_uid = std::getenv("PKEXEC_UID");
  if (!pkexec_uid || !*pkexec_uid) return;
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  for (const auto& [name, value] :
       PassedDisplayVariables(args, person, [person](const fs::path& p) { return platform::IsUsersRegularFile(p, person); })) {
    const char* current = std::getenv(name.c_str());
    if (!current || !*current) platform::SetEnvironmentVariable(name, value);
  }
}
}  // namespace

int Process::RunInstaller(int argc, const char* const* argv) {
  // A question from a terminal: answered before anything of a run (rights, display, log).
  switch (FindTerminalRequest(argc, argv)) {
    case TerminalRequest::kHelp:
      std::fputs(CommandLineHelp().c_str(), stdout);
      return 0;
    case TerminalRequest::kVersion:
      std::printf("KelvaneInstaller.exe %s\n", PackageVersion(platform::CurrentExePath()).c_str());
      return 0;
    case TerminalRequest::kNone:
      break;
  }
  PrepareElevatedEnvironment(argc, argv);
  GlobalConfig& config = config_;
  config.ParseArguments(argc, argv);
  if (!platform::IsElevated() && platform::SandboxRoot().empty()) {
    // Administrator rights, which the Windows program asks for in its manifest.
    return RunWithoutRights(std::vector<std::string>(argv + std::min(argc, 1), argv + argc),
                            CurrentElevationEnvironment());
  }
  if (!Initialize()) {
    Shutdown();
    return ToInt(start_failure_);
  }
  // The analytics device id, kept where the product's other programs look for it.
  const std::string svid = pylora::PyloraClient::PyloraDeviceId();
  base::reg::WriteString(base::reg::kHKLM, locations_.EnvKeyPath(), "svid", svid);
  base::reg::WriteString(base::reg::kHKCU, locations_.EnvKeyPath(), "svid", svid);
  StartEnvStatusReport();

  const char* front_end = config.install_mode == 2 ? "InstallSilent" : config.install_ui == 1 ? "SdkWindow" : "InstallWindow";
  KLOG("front end: {}", front_end);
  InstallResult code = InstallResult::kSuccess;
  if (config.install_mode == 2) {
    auto silent = std::make_shared<InstallSilent>(config_, record_);
    RegisterInstallerHandlers(silent);
    silent->SetTask(std::make_shared<Install>(config_, record_, hooks_, silent));
    silent->Exec();
    code = RepairExitCode(config, silent->FinishRun());
  } else if (std::string why; !StartWindowToolkit(&why)) {
    // Nothing to show the window on: say so plainly rather than fall back to a silent run or
    // an invisible window.
    const std::string text = fmt::format(
        "KelvaneInstaller.exe: the windowed installer ({}) cannot open its window: {}. Nothing was installed; run "
        "with --mode 2 for a silent install.",
        front_end, why);
    fprintf(stderr, "%s\n", text.c_str());
    KLOG("{}, result {}", text, ToInt(InstallResult::kNoDisplay));
    code = InstallResult::kNoDisplay;
    record_.SetCode(code);
  } else {
    std::shared_ptr<InstallUI> window;
    if (config.install_ui == 1) window = std::make_shared<SdkWindow>();
    else window = std::make_shared<InstallWindow>();
    RegisterInstallerHandlers(window);
    window->SetTask(std::make_shared<Install>(config_, record_, hooks_, window));
    window->Exec();
    code = RepairExitCode(config, window->FinishRun());
  }
  Shutdown();
  exit_code_ = code;
  return ToInt(code);
}

// How the window kept up, for the window benchmark and for anyone reading a slow run's log.
// "monotonic" is CLOCK_MONOTONIC, comparable with a time another program took before it
// started this one.
void Process::LogLoopStats() const {
  const skinui::LoopStats s = skinui::GetLoopStats();
  if (s.first_frame_ns == 0) {
    KLOG("ui thread: no frame was presented");
    return;
  }
  const auto created_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(created_.time_since_epoch()).count();
  KLOG("ui thread: first frame at monotonic {:.3f} ms, {:.1f} ms after main; {} frames; longest stretch away from "
       "the event wait {:.1f} ms (ending {:.0f} ms after the first frame, mostly {}); {} stretches over 50 ms",
       s.first_frame_ns / 1e6, (s.first_frame_ns - created_ns) / 1e6, s.frames, s.longest_stretch_ns / 1e6,
       (s.longest_stretch_end_ns - s.first_frame_ns) / 1e6,
       *s.longest_stretch_work ? s.longest_stretch_work : "unnamed work", s.stretches_over_50ms);
}

bool Process::HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

bool Process::StartWindowToolkit(std::string* why) {
  if (toolkit_started_) return true;
  if (!HasDisplay()) {
    if (why) *why = "neither DISPLAY nor WAYLAND_DISPLAY is set";
    return false;
  }
  const skinui::InitResult started = skinui::Initialize();
  if (!started) {
    KLOG("the window toolkit did not start: {}", started.detail);
    if (why) *why = started.detail;
    return false;
  }
  toolkit_started_ = true;
  return true;
}

}  // namespace installer
