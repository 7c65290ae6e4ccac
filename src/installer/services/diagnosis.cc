#include "installer/services/diagnosis.h"


#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <regex>
#include <stop_token>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/reg_helpers.h"
#include "base/text.h"
#include "base/logger.h"
#include "envinfo/cpuid.h"
#include "envinfo/display_adapters.h"
#include "envinfo/os_facts.h"
#include "envinfo/process_facts.h"
#include "envinfo/system_cpu.h"
#include "envinfo/system_summary.h"
#include "installer/engine/background_tasks.h"
#include "installer/services/env_info_object.h"
#include "installer/run/global_config.h"
#include "installer/run/run_record.h"
#include "installer/engine/product_locations.h"
#include "installer/services/service_endpoints.h"
#include "installer/unpack_plugin/kelvane_pack.h"
#include "net/curl_http.h"
#include "platform/checked_library.h"
#include "platform/checked_tree.h"
#include "platform/clipboard.h"
#include "platform/file.h"
#include "platform/resources.h"
#include "platform/journal_export.h"
#include "platform/private_files.h"
#include "platform/shell_folders.h"
#include "pylora/pylora_client.h"

namespace installer {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWorkFolderName = "KelvaneDiagnosis";
constexpr const char* kPluginName = "7za.dll";

DiagnosisState& Diagnosis() { return base::Current<DiagnosisState>::Require("DiagnosisState"); }

// Where a source's files go: a plain source keeps one prefix; the component and store
// sources take theirs from the folder the "logs" folder belongs to.
enum class SourceKind { kPlain, kComponents, kStoreVersions };

struct LogSource {
  fs::path path;
  std::string prefix;
  SourceKind kind = SourceKind::kPlain;
};

bool IsFourPartVersion(const std::string& name) {
  static const std::regex re(R"(\d+\.\d+\.\d+\.\d+)");
  return std::regex_match(name, re);
}

// Every place the product and its parts keep logs, in the order they are collected.
std::vector<LogSource> LogSources() {
  const ProductLocations& loc = ProductLocations::Current();
  std::vector<LogSource> out;
  const fs::path data = loc.DataPath();
  out.push_back({data / "Component", {}, SourceKind::kComponents});
  out.push_back({loc.KindInstallDir(kComponentStore), {}, SourceKind::kStoreVersions});
  out.push_back({loc.KindVersionDir(kComponentBox) / "logs", "[vemu]"});
  out.push_back({loc.KindVersionDir(kComponentImage) / "logs", "[image]"});
  out.push_back({loc.AppPath() / "logs", "[aow]"});
  const fs::path temp = loc.TempProductDir(kTempRoot);
  const std::pair<const char*, const char*> temp_files[] = {
      {"uninstall.log", "[temp-uninstall]"},
      {"launcher.log", "[temp-launcher]"},
      {"kelvane_install.log", "[temp-install]"},
      {"KelvaneStore_dxdiag.log", "[temp-dxdiag]"},
      {"PC_ZEB_SDK.log", "[temp-PC_ZEB_SDK]"},
      {"KelvaneVfs.exe.log", "[temp-vfs]"},
      {"context_menu_ext.dll.log", "[temp-win10menu]"},
      {"PCzebContextMenu.dll.log", "[temp-win11menu]"},
      {"silent_process.log", "[temp-silent_process]"},
  };
  // A refused temporary folder comes back empty: its files are then not looked for at all.
  if (!temp.empty())
    for (const auto& [name, prefix] : temp_files) out.push_back({temp / name, prefix});
  const fs::path system_temp = platform::TempDir();
  out.push_back({system_temp / "AndroidEmulator", "[render]"});
  out.push_back({data / "fennrun_data" / "log", "[fennrun]"});
  out.push_back({system_temp / "vantoq_cgsdk", "[cloud_sdk]"});
  out.push_back({loc.RoamingDir(9), "[context_menu]"});
  return out;
}

// Copies the log sources into the working folder within the limits, and keeps the notes on
// what was cut or left out for diagnosis.log. Lives on the collecting thread.
class SourceCopier {
 public:
  SourceCopier(const fs::path& work, const DiagnosisLimits& limits, std::stop_token stop)
      : work_(work), limits_(limits), stop_(std::move(stop)) {
    rules_.owners = platform::PersonOwners();
    rules_.want = IsCollectedLogName;
  }

  // False once the collection should end (stopped, or the package is full).
  bool Copy(const LogSource& source) {
    if (source.path.empty()) return true;
    platform::TreeRules rules = rules_;
    platform::TreeVisit visit;
    switch (source.kind) {
      case SourceKind::kPlain:
        visit = [&](const platform::TreeFile& f) { return Take(f, source.prefix); };
        break;
      case SourceKind::kComponents:
        // Every folder below that has a "logs" folder: the files of that "logs" folder, at any
        // depth, under the name of the folder it belongs to.
        visit = [&](const platform::TreeFile& f) {
          const std::vector<fs::path> parts(f.relative.begin(), f.relative.end());
          for (size_t i = 1; i + 1 < parts.size(); ++i)
            if (parts[i] == "logs" && !Take(f, fmt::format("[setup-{}]", parts[i - 1].string()))) return false;
          return true;
        };
        break;
      case SourceKind::kStoreVersions:
        // "<a.b.c.d>/logs" folders only.
        rules.descend = [](const fs::path& relative) {
          const std::vector<fs::path> parts(relative.begin(), relative.end());
          if (parts.size() == 1) return IsFourPartVersion(parts[0].string());
          return parts.size() > 2 || parts[1] == "logs";
        };
        visit = [&](const platform::TreeFile& f) {
          const std::vector<fs::path> parts(f.relative.begin(), f.relative.end());
          if (parts.size() < 3 || parts[1] != "logs") return true;
          return Take(f, fmt::format("[kelvane-{}]", parts[0].string()));
        };
        break;
    }
    platform::FileStatus s = platform::WalkCheckedTree(
        source.path, rules, visit, [this](const fs::path& path, const std::string& why) { Note("left out {}: {}", path.string(), why); });
    if (s.code == platform::FileStatus::Code::kRefused) Note("left out {}", s.message);
    return !Ended();
  }

  const std::vector<std::string>& notes() const { return notes_; }

 private:
  bool Ended() const { return stop_.stop_requested() || full_; }

  bool Take(const platform::TreeFile& file, const std::string& prefix) {
    if (stop_.stop_requested()) return false;
    if (files_ >= limits_.files || bytes_ >= limits_.package_bytes) {
      full_ = true;
      Note("package limit reached ({} bytes, {} files): the remaining files are left out", limits_.package_bytes, limits_.files);
      return false;
    }
    const std::string name = prefix + file.relative.filename().string();
    const int64_t limit = std::min(limits_.file_bytes, limits_.package_bytes - bytes_);
    int64_t kept = 0;
    // An existing name is kept: copies never overwrite.
    platform::FileStatus s = platform::CopyTailToPrivateFile(file.fd, limit, work_ / name, &kept);
    if (!s.ok()) {
      if (s.error != EEXIST) KLOG("diagnosis copy skipped: {}", s.message);
      return true;
    }
    ++files_;
    bytes_ += kept;
    if (kept < file.size) Note("cut {}: kept the last {} of {} bytes", name, kept, file.size);
    return true;
  }

  template <class... Args>
  void Note(fmt::format_string<Args...> format, Args&&... args) {
    constexpr size_t kMaxNotes = 200;
    if (notes_.size() < kMaxNotes) notes_.push_back(fmt::format(format, std::forward<Args>(args)...));
    else if (notes_.size() == kMaxNotes) notes_.push_back("further notes left out");
  }

  const fs::path work_;
  const DiagnosisLimits limits_;
  const std::stop_token stop_;
  platform::TreeRules rules_;
  int64_t bytes_ = 0;
  int files_ = 0;
  bool full_ = false;
  std::vector<std::string> notes_;
};

// The journal in place of the Windows event logs: the user's journal under the
// "Application" name, the system journal under "System".
void ExportJournals(const fs::path& work) {
  const std::pair<platform::JournalScope, const char*> journals[] = {
      {platform::JournalScope::kUser, "Application.journal.txt"},
      {platform::JournalScope::kSystem, "System.journal.txt"},
  };
  for (const auto& [scope, name] : journals) {
    platform::FileStatus s;
    platform::UniqueFd fd(platform::CreatePrivateFile(work / name, &s));
    if (fd.valid()) s = platform::ExportJournal(scope, 72h, fd.get());
    if (!s.ok()) {
      std::printf("EvtExportLog failed for initial export with %lu.\n", static_cast<unsigned long>(s.error));
      std::fflush(stdout);
      KLOG("journal export failed: {}", s.message);
      std::error_code ec;
      if (fs::file_size(work / name, ec) == 0 && !ec) fs::remove(work / name, ec);
    }
  }
}

// The extraction plugin: the store's own copy first, then the one the install stage released;
// when neither is there (the install ended before its stage) the installer writes out the
// copy it carries, as the install stage does.
fs::path FindPackPlugin() {
  const ProductLocations& loc = ProductLocations::Current();
  std::error_code ec;
  const fs::path store = loc.KindVersionDir(kComponentStore) / kPluginName;
  if (fs::exists(fs::symlink_status(store, ec))) return store;
  const fs::path resources = loc.TempProductDir(kTempInstallResources);
  if (resources.empty()) return {};
  const fs::path released = resources / kPluginName;
  if (fs::exists(fs::symlink_status(released, ec))) return released;
  auto bytes = platform::FindResource("CUSTOM", 103);
  if (bytes.empty()) return {};
  platform::FileStatus s = platform::DefaultFiles().WriteFileAtomically(
      released, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), platform::Durability::kNoSync,
      0700);
  if (!s.ok()) {
    KLOG("diagnosis plugin not written: {}", s.message);
    return {};
  }
  return released;
}

bool PackFolder(const fs::path& work, const fs::path& archive) {
  const fs::path plugin = FindPackPlugin();
  if (plugin.empty()) {
    KLOG("diagnosis pack fail, no extraction plugin");
    return false;
  }
  platform::CheckedLibrary library;
  if (!library.Load(plugin)) {
    KLOG("diagnosis pack fail, {}", library.error());
    return false;
  }
  auto pack = reinterpret_cast<KelvanePackFn>(library.Symbol(kKelvanePackSymbol));
  if (!pack) {
    KLOG("diagnosis pack fail, the plugin {} has no packing entry point", plugin.string());
    return false;
  }
  platform::FileStatus s;
  platform::UniqueFd fd(platform::CreatePrivateFile(archive, &s));
  if (!fd.valid()) {
    KLOG("diagnosis pack fail, {}", s.message);
    return false;
  }
  char message[512] = {0};
  int code = pack(fd.get(), work.c_str(), message, sizeof message);
  if (!fd.Close() && code == KELVANE_PACK_OK) code = KELVANE_PACK_WRITE_FAILED;
  if (code != KELVANE_PACK_OK) {
    KLOG("diagnosis pack fail, code {}, {}", code, message);
    std::error_code ec;
    fs::remove(archive, ec);  // a broken archive is neither uploaded nor left behind
    return false;
  }
  return true;
}

std::string ProcessorName() {
  std::string brand(base::Trim(envinfo::QueryCpuBrand().brand, base::kLineBlanks));
  return brand.empty() ? envinfo::CpuModelName(envinfo::SystemFiles::Real()) : brand;
}

std::string ProcessLine(envinfo::ProcessCpuMeter& meter, const std::string& name) {
  std::vector<pid_t> pids = envinfo::FindProcessesByNameIgnoreCase(envinfo::SystemFiles::Real(), name);
  int cpu = meter.Percent(pids.empty() ? 0 : pids.front());
  int64_t memory = 0;
  for (pid_t pid : pids) memory += envinfo::QueryProcessPrivateMemoryKb(pid);
  return fmt::format("{} cpu:{} private memory:{}", name, cpu, memory);
}

}  // namespace

bool IsCollectedLogName(const std::string& name) {
  auto ends = [&](std::string_view s) { return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0; };
  auto begins = [&](std::string_view s) { return name.rfind(s, 0) == 0; };
  return ends(".log") || ends(".xlog") || begins("logcatd") || begins("tombstone") || begins("context_menu");
}

std::string BuildDiagnosisLog() {
  const ProductLocations& loc = ProductLocations::Current();
  std::string out;
  auto line = [&out](const std::string& text) {
    out += text;
    out += '\n';
  };
  line("CPU: " + ProcessorName());
  line("windows version: " + envinfo::QueryOsDisplayName());
  line("GPU: ");
  std::set<std::string> adapters;
  for (const auto& a : envinfo::EnumerateDisplayAdapters()) adapters.insert(a.description);
  for (const auto& a : adapters) line(a);
  line("MainVersion: " + loc.ProductVersion());
  line("KelvaneVersion: " + loc.KindVersion(kComponentStore));
  line("ImageVersion: " + loc.KindVersion(kComponentImage));
  line("VemuVersion: " + loc.KindVersion(kComponentBox));
  line("GUID: " + pylora::PyloraClient::PyloraDeviceId());
  line(fmt::format("ChannelId: {}", DiagnosisChannelId()));
  line("env detect desc: ");
  for (const auto& [label, value] : BuildInstallerSystemSummary()) line(label + ": " + value);
  envinfo::ProcessCpuMeter meter;
  for (const char* name : {"VEmuHeadless.exe", "Kelvane.exe", "KelvaneStore.exe"}) line(ProcessLine(meter, name));
  line(fmt::format("system cpu usage:{}", envinfo::QuerySystemCpuUsagePercent()));
  return out;
}

bool CollectDiagnosis(const fs::path& archive, std::stop_token stop, const DiagnosisLimits& limits) {
  if (archive.empty() || !archive.is_absolute()) {
    KLOG("diagnosis not collected: no private folder for the archive");
    return false;
  }
  std::lock_guard collect(Diagnosis().collect_mu);
  fs::path work = platform::TempDir() / kWorkFolderName;
  platform::FileStatus made = platform::MakeFreshPrivateDir(work);
  if (!made.ok() && made.error == EEXIST) {
    // Someone else's entry holds the name: work in a fresh private folder beside it.
    KLOG("{}", made.message);
    made = platform::MakeUniquePrivateDir(platform::TempDir() / (std::string(kWorkFolderName) + "-"), &work);
  }
  if (!made.ok()) {
    KLOG("diagnosis folder fail, {}", made.message);
    return false;
  }
  // The working folder and a half-made archive go in every outcome: at the end of the
  // collection, or at once when the process stops it while a step (packing above all) still
  // runs, since the process may end before that step does.
  std::mutex remove_mu;
  bool removed = false;
  auto remove_all = [&] {
    std::lock_guard lk(remove_mu);
    if (removed) return;
    removed = true;
    platform::FileStatus s = platform::RemoveTree(work);
    if (!s.ok()) KLOG("{}", s.message);
  };
  std::stop_callback on_stop(stop, [&] {
    remove_all();
    platform::RemoveOwnNonFolder(archive);
  });

  platform::FileStatus s;
  platform::UniqueFd log(platform::CreatePrivateFile(work / "diagnosis.log", &s));
  if (!log.valid()) KLOG("{}", s.message);
  if (log.valid()) platform::WriteAll(log.get(), BuildDiagnosisLog());
  if (!stop.stop_requested()) ExportJournals(work);
  SourceCopier copier(work, limits, stop);
  for (const LogSource& source : LogSources())
    if (!copier.Copy(source)) break;
  if (log.valid() && !copier.notes().empty()) {
    std::string notes = "collection notes:\n";
    for (const std::string& note : copier.notes()) notes += note + "\n";
    platform::WriteAll(log.get(), notes);
  }
  if (log.valid() && !log.Close()) KLOG("diagnosis.log could not be written");
  const bool packed = !stop.stop_requested() && PackFolder(work, archive);
  remove_all();
  if (stop.stop_requested()) {
    platform::RemoveOwnNonFolder(archive);
    return false;
  }
  return packed;
}

bool CollectDiagnosis(const fs::path& archive) { return CollectDiagnosis(archive, {}, DiagnosisLimits{}); }

bool Upload(const std::string& remote_path, const fs::path& archive) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(archive, ec))) return false;
  const std::string url = ServiceUrl(fmt::format("/upload/callback_log?remote_path={}", remote_path));
  net::HttpResponse r = net::CurlUploadFile(url, archive);
  const bool ok = r.http_code < 400 && r.error_code() == 0;
  if (!ok) KLOG("upload diagnosis fail, error code [{}], http code [{}]", r.error_code(), r.http_code);
  fs::remove(archive, ec);
  return ok;
}

void CopyDiagnosisInfo(const std::string& remote_path, const std::string& result_code_text) {
  const std::string channel = fmt::format("Channel Id: {}\n{}", DiagnosisChannelId(), result_code_text);
  // Without a package nothing may look like one was sent.
  const std::string text = remote_path.empty() ? channel : fmt::format("Diagnosis Path: {}\n{}", remote_path, channel);
  platform::ClipboardResult r = platform::SetClipboardText(text);
  if (!r.ok())
    KLOG("{} fail, error {}: {}", r.failed == platform::ClipboardStep::kOpen ? "OpenClipboard" : "SetClipboardData", r.error,
         r.message);
}

uint64_t DiagnosisChannelId() {
  const ProductLocations& loc = ProductLocations::Current();
  // A failed install removes the product key: the run's own channel is then the one to name.
  if (!base::reg::ValueExists(base::reg::kHKLM, loc.ProductKey(), "ChannelId")) return Config().channel_id;
  return loc.ChannelId();
}

std::string ResultCodeText() { return CurrentRunRecord().ResultCodeText(); }

std::string DiagnosisTimeStamp(std::chrono::system_clock::time_point t) {
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
  return std::to_string(ticks);
}

std::string DiagnosisRemotePath(std::chrono::system_clock::time_point t, const std::string& device_id) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y/%m/%d", &tm);
  return fmt::format("kelvane/diagnosis/{}/{}/{}.7z", date, device_id, DiagnosisTimeStamp(t));
}

fs::path DiagnosisArchivePath(const std::string& stamp) {
  const fs::path folder = ProductLocations::Current().TempProductDir(kTempRoot);
  if (folder.empty()) return {};  // refused: never a path relative to the working directory
  return folder / fmt::format("{}-{}.7z", kWorkFolderName, stamp);
}

std::string StartDiagnosis() {
  const auto now = std::chrono::system_clock::now();
  const std::string remote = DiagnosisRemotePath(now, pylora::PyloraClient::PyloraDeviceId());
  DiagnosisState& state = Diagnosis();
  {
    std::lock_guard lk(state.clock_mu);
    const auto tick = std::chrono::steady_clock::now();
    // Within the minute the package of the last start is the one that answers for this one.
    if (state.last_start && tick - *state.last_start < 60s) return state.last_remote;
    const fs::path archive = DiagnosisArchivePath(DiagnosisTimeStamp(now));
    if (archive.empty()) {
      KLOG("diagnosis not started: the temporary folder is refused");
      return {};
    }
    state.last_start = tick;
    state.last_remote.clear();
    state.running.fetch_add(1);
    // A task of the process's runner: the package is collected and sent whatever the window
    // does next, and the process's end waits for it. Once the process is ending, a collected
    // package is not sent.
    // The state outlives the task: its owner joins the runner's tasks before it ends.
    auto id = BackgroundTasks().Start("diagnosis", [&state, archive, remote](std::stop_token stop) {
      CollectDiagnosis(archive, stop, DiagnosisLimits{});
      if (stop.stop_requested()) {
        KLOG("diagnosis not uploaded: the process is ending");
        platform::RemoveOwnNonFolder(archive);
      } else {
        Upload(remote, archive);
      }
      state.running.fetch_sub(1);
    });
    if (id == 0) {
      state.running.fetch_sub(1);
      KLOG("diagnosis not started: the process is ending");
      return {};
    }
    state.last_remote = remote;
  }
  return remote;
}

int DiagnosisThreadsRunning() {
  const DiagnosisState* state = base::Current<DiagnosisState>::Get();
  return state ? state->running.load() : 0;
}

}  // namespace installer
