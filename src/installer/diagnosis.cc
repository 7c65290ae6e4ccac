/*
 * Collects a diagnosis package: a text file of machine facts, two journal exports and copies of
 * the logs the product and its parts leave, gathered into a private working folder, packed into
 * one archive by a function loaded from the extraction plugin, and uploaded. StartDiagnosis is the
 * entry point: it limits how often starts happen with a steady-clock stamp, then hands
 * CollectDiagnosis and Upload to the process's background task runner, counting pending tasks in
 * g_running. Collections are serialised by g_collect_mu because each recreates the same working
 * folder name; the folder is removed after packing, the archive after upload or when the process
 * is ending.
 */
#include "installer/diagnosis.h"


#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/logger.h"
#include "envinfo/cpuid.h"
#include "envinfo/display_adapters.h"
#include "envinfo/os_facts.h"
#include "envinfo/process_facts.h"
#include "envinfo/system_cpu.h"
#include "envinfo/system_summary.h"
#include "installer/background_tasks.h"
#include "installer/env_info_object.h"
#include "installer/global_config.h"
#include "installer/product_locations.h"
#include "installer/service_endpoints.h"
#include "installer/unpack_plugin/kelvane_pack.h"
#include "net/curl_http.h"
#include "platform/checked_library.h"
#include "platform/clipboard.h"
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

// Process-wide state with trivial destructors: the detached collection thread may still run
// while the process exits.
std::mutex g_clock_mu;
// Empty until the first accepted start; a steady clock keeps the one-minute limit unaffected by
// changes to the wall clock.
std::optional<std::chrono::steady_clock::time_point> g_last_start;
std::atomic<int> g_running{0};
std::mutex g_collect_mu;  // one collection at a time: they share the working folder

struct LogSource {
  fs::path path;
  std::string prefix;
};

bool IsDirectory(const fs::path& p) {
  std::error_code ec;
  // symlink_status keeps a symbolic link to a folder from counting as a folder; an error yields
  // false.
  return fs::is_directory(fs::symlink_status(p, ec));
}

bool IsFourPartVersion(const std::string& name) {
  static const std::regex re(R"(\d+\.\d+\.\d+\.\d+)");
  return std::regex_match(name, re);
}

// Every place the product and its parts keep logs, in the order they are collected.
std::vector<LogSource> LogSources() {
  const ProductLocations& loc = ProductLocations::Current();
  std::vector<LogSource> out;
  std::error_code ec;
  const fs::path data = loc.DataPath();

  // Component set-up programs: every folder below "Component" that has a "logs" folder.
  const fs::path components = data / "Component";
  if (IsDirectory(components)) {
    // skip_permission_denied and the error code keep an unreadable folder from throwing; any other
    // iteration error ends the walk with the sources found so far.
    for (auto it = fs::recursive_directory_iterator(components, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // is_directory follows links, so links to folders are excluded explicitly; the prefix uses
      // only the entry's own folder name, so "Component/a/b/logs" is copied with "[setup-b]".
      if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
      if (IsDirectory(it->path() / "logs"))
        out.push_back({it->path() / "logs", fmt::format("[setup-{}]", it->path().filename().string())});
    }
  }
  // The store's version folders ("1.2.3.4/logs").
  ec.clear();
  // A missing store folder sets ec and the loop body never runs.
  for (auto it = fs::directory_iterator(loc.KindInstallDir(kComponentStore), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsDirectory(it->path()) && IsFourPartVersion(name) && IsDirectory(it->path() / "logs"))
      out.push_back({it->path() / "logs", fmt::format("[kelvane-{}]", name)});
  }
  // The remaining sources are added without checking; CopySource skips any that do not exist.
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
  for (const auto& [name, prefix] : temp_files) out.push_back({temp / name, prefix});
  const fs::path system_temp = platform::TempDir();
  out.push_back({system_temp / "AndroidEmulator", "[render]"});
  out.push_back({data / "fennrun_data" / "log", "[fennrun]"});
  out.push_back({system_temp / "vantoq_cgsdk", "[cloud_sdk]"});
  out.push_back({loc.RoamingDir(9), "[context_menu]"});
  return out;
}

void CopyOne(const fs::path& file, const std::string& prefix, const fs::path& work) {
  if (!IsCollectedLogName(file.filename().string())) return;
  // An existing name is kept: copies never overwrite.
  platform::FileStatus s = platform::CopyToPrivateFile(file, work / (prefix + file.filename().string()));
  // EEXIST is therefore expected when two files give the same prefixed name, for example one file
  // name in two subfolders of a recursive source, and is not logged; the first copy wins.
  if (!s.ok() && s.error != EEXIST) KLOG("diagnosis copy skipped: {}", s.message);
}

void CopySource(const LogSource& source, const fs::path& work) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(source.path, ec);
  // The source is examined without following links, so a source that is a symbolic link is neither
  // copied nor walked.
  if (ec || !fs::exists(st)) return;
  if (fs::is_regular_file(st)) {
    CopyOne(source.path, source.prefix, work);
    return;
  }
  if (!fs::is_directory(st)) return;
  for (auto it = fs::recursive_directory_iterator(source.path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Files at every depth get the same prefix, without their subfolder names.
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    CopyOne(it->path(), source.prefix, work);
  }
}

bool WriteText(const fs::path& path, const std::string& text) {
  platform::FileStatus s;
  platform::UniqueFd fd(platform::CreatePrivateFile(path, &s));
  if (!fd.valid()) {
    KLOG("{}", s.message);
    return false;
  }
  const bool ok = platform::WriteAll(fd.get(), text);
  // Close runs even when writing failed, and a failed close turns a complete write into false.
  return fd.Close() && ok;
}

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
    // When the file could not be created, s already holds that failure and no export is tried.
    if (fd.valid()) s = platform::ExportJournal(scope, 72h, fd.get());
    if (!s.ok()) {
      // Besides the log, the failure is printed on standard output with the status's error number.
      std::printf("EvtExportLog failed for initial export with %lu.\n", static_cast<unsigned long>(s.error));
      std::fflush(stdout);
      KLOG("journal export failed: {}", s.message);
      std::error_code ec;
      // Only an empty file is removed, so a partial export that wrote something stays in the
      // package.
      if (fs::file_size(work / name, ec) == 0 && !ec) fs::remove(work / name, ec);
    }
  }
}

// The extraction plugin: the store's own copy first, then the one the install stage released.
fs::path FindPackPlugin() {
  const ProductLocations& loc = ProductLocations::Current();
  std::error_code ec;
  // Candidates are tested without following links, so a dangling link still counts as found and
  // fails later at loading.
  for (const fs::path& p : {loc.KindVersionDir(kComponentStore) / kPluginName, loc.TempProductDir(kTempInstallResources) / kPluginName})
    if (fs::exists(fs::symlink_status(p, ec))) return p;
  return {};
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
  // The entry point is looked up by name and cast to the packing function type; a null result
  // means the plugin lacks it.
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
  // Zero-filled so that the message logs as empty when the plugin leaves the buffer untouched.
  char message[512] = {0};
  int code = pack(fd.get(), work.c_str(), message, sizeof message);
  // A failed close after a successful pack is reported as a write failure, since the archive on
  // disk may be incomplete.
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
  // The trimmed CPU brand string is preferred; the model name read from the system files is used
  // when it is empty.
  return brand.empty() ? envinfo::CpuModelName(envinfo::SystemFiles::Real()) : brand;
}

std::string ProcessLine(envinfo::ProcessCpuMeter& meter, const std::string& name) {
  std::vector<pid_t> pids = envinfo::FindProcessesByNameIgnoreCase(envinfo::SystemFiles::Real(), name);
  // CPU use is metered for the first matching process only, while private memory is summed over
  // all matches; with no match the meter is asked about pid 0 and memory stays 0.
  int cpu = meter.Percent(pids.empty() ? 0 : pids.front());
  int64_t memory = 0;
  for (pid_t pid : pids) memory += envinfo::QueryProcessPrivateMemoryKb(pid);
  return fmt::format("{} cpu:{} private memory:{}", name, cpu, memory);
}

}  // namespace

bool IsCollectedLogName(const std::string& name) {
  // The comparison is case-sensitive: "A.LOG" is not taken.
  auto ends = [&](std::string_view s) { return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0; };
  // rfind starting at position 0 tests only the start of the name.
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
  // The set drops duplicate adapter descriptions and sorts them, so two identical cards appear
  // once.
  std::set<std::string> adapters;
  for (const auto& a : envinfo::EnumerateDisplayAdapters()) adapters.insert(a.description);
  for (const auto& a : adapters) line(a);
  line("MainVersion: " + loc.ProductVersion());
  line("KelvaneVersion: " + loc.KindVersion(kComponentStore));
  line("ImageVersion: " + loc.KindVersion(kComponentImage));
  line("VemuVersion: " + loc.KindVersion(kComponentBox));
  line("GUID: " + pylora::PyloraClient::PyloraDeviceId());
  line(fmt::format("ChannelId: {}", loc.ChannelId()));
  line("env detect desc: ");
  for (const auto& [label, value] : BuildInstallerSystemSummary()) line(label + ": " + value);
  envinfo::ProcessCpuMeter meter;
  for (const char* name : {"VEmuHeadless.exe", "Kelvane.exe", "KelvaneStore.exe"}) line(ProcessLine(meter, name));
  line(fmt::format("system cpu usage:{}", envinfo::QuerySystemCpuUsagePercent()));
  return out;
}

bool CollectDiagnosis(const fs::path& archive) {
  // Held for the whole collection, packing and folder removal included; a second caller blocks
  // until then.
  std::lock_guard collect(g_collect_mu);
  fs::path work = platform::TempDir() / kWorkFolderName;
  // Only EEXIST leads to the fallback below; any other failure ends the collection at the check
  // after it.
  platform::FileStatus made = platform::MakeFreshPrivateDir(work);
  if (!made.ok() && made.error == EEXIST) {
    // Someone else's entry holds the name: work in a fresh private folder beside it.
    KLOG("{}", made.message);
    // The "KelvaneDiagnosis-" base gets a unique suffix, and `work` is replaced with the folder
    // actually made.
    made = platform::MakeUniquePrivateDir(platform::TempDir() / (std::string(kWorkFolderName) + "-"), &work);
  }
  if (!made.ok()) {
    KLOG("diagnosis folder fail, {}", made.message);
    return false;
  }
  // The following steps are best-effort: a failed write, export or copy still leaves everything
  // else collected and packed.
  WriteText(work / "diagnosis.log", BuildDiagnosisLog());
  ExportJournals(work);
  for (const LogSource& source : LogSources()) CopySource(source, work);
  bool packed = PackFolder(work, archive);
  // The working folder is removed whether packing succeeded or not; a removal failure is only
  // logged and leaves the result unchanged.
  platform::FileStatus removed = platform::RemoveTree(work);
  if (!removed.ok()) KLOG("{}", removed.message);
  return packed;
}

bool Upload(const std::string& remote_path, const fs::path& archive) {
  std::error_code ec;
  // Checked without following links, so a symbolic link at the archive path is not uploaded.
  if (!fs::is_regular_file(fs::symlink_status(archive, ec))) return false;
  const std::string url = ServiceUrl(fmt::format("/upload/callback_log?remote_path={}", remote_path));
  net::HttpResponse r = net::CurlUploadFile(url, archive);
  // Any transport error or an HTTP status of 400 or more counts as failure.
  const bool ok = r.http_code < 400 && r.error_code == 0;
  if (!ok) KLOG("upload diagnosis fail, error code [{}], http code [{}]", r.error_code, r.http_code);
  // Removed on both outcomes, so a failed upload is never sent again.
  fs::remove(archive, ec);
  return ok;
}

void CopyDiagnosisInfo(const std::string& remote_path, const std::string& result_code_text) {
  const std::string text = fmt::format("Diagnosis Path: {}\nChannel Id: {}\n{}", remote_path,
                                       ProductLocations::Current().ChannelId(), result_code_text);
  platform::ClipboardResult r = platform::SetClipboardText(text);
  if (!r.ok())
    KLOG("{} fail, error {}: {}", r.failed == platform::ClipboardStep::kOpen ? "OpenClipboard" : "SetClipboardData", r.error,
         r.message);
}

std::string ResultCodeText() { return Config().ResultCodeText(); }

std::string DiagnosisTimeStamp(std::chrono::system_clock::time_point t) {
  // Nanoseconds divided by 100 give 100-ns ticks since the epoch: 1.5 s after it gives 15000000.
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
  return std::to_string(ticks);
}

std::string DiagnosisRemotePath(std::chrono::system_clock::time_point t, const std::string& device_id) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The date folders follow the local time zone, so one instant can land on different dates on
  // machines in different zones.
  localtime_r(&seconds, &tm);
  char date[16];
  // "YYYY/MM/DD" is ten characters plus the terminator, which fits the 16-byte buffer for any
  // four-digit year.
  std::strftime(date, sizeof date, "%Y/%m/%d", &tm);
  return fmt::format("kelvane/diagnosis/{}/{}/{}.7z", date, device_id, DiagnosisTimeStamp(t));
}

fs::path DiagnosisArchivePath(const std::string& stamp) {
  return ProductLocations::Current().TempProductDir(kTempRoot) / fmt::format("{}-{}.7z", kWorkFolderName, stamp);
}

std::string StartDiagnosis() {
  const auto now = std::chrono::system_clock::now();
  const std::string remote = DiagnosisRemotePath(now, pylora::PyloraClient::PyloraDeviceId());
  bool start = false;
  {
    std::lock_guard lk(g_clock_mu);
    const auto tick = std::chrono::steady_clock::now();
    // The first call always starts; later ones only when at least 60 s have passed since the last
    // accepted start, so calls at 0 s, 30 s and 61 s start at 0 s and 61 s.
    if (!g_last_start || tick - *g_last_start >= 60s) {
      g_last_start = tick;
      start = true;
    }
  }
  // Nothing is started for a refused call, so the returned path then names no upload.
  if (!start) return remote;
  const fs::path archive = DiagnosisArchivePath(DiagnosisTimeStamp(now));
  // Raised before the task is handed over, so DiagnosisThreadsRunning also counts a task that has
  // not begun.
  g_running.fetch_add(1);
  // A task of the process's runner: the package is collected and sent whatever the window
  // does next, and the process's end waits for it. Once the process is ending, a collected
  // package is not sent.
  auto id = BackgroundTasks().Start("diagnosis", [archive, remote](std::stop_token stop) {
    // The packing result is not checked; Upload returns false by itself when no archive exists.
    CollectDiagnosis(archive);
    if (stop.stop_requested()) {
      KLOG("diagnosis not uploaded: the process is ending");
      std::error_code ec;
      fs::remove(archive, ec);
    } else {
      Upload(remote, archive);
    }
    g_running.fetch_sub(1);
  });
  // An id of 0 means the runner refused the task, so the lambda never runs and the counter raised
  // above is lowered here.
  if (id == 0) {
    g_running.fetch_sub(1);
    KLOG("diagnosis not started: the process is ending");
  }
  return remote;
}

int DiagnosisThreadsRunning() { return g_running.load(); }

void ResetDiagnosisClockForTest() {
  std::lock_guard lk(g_clock_mu);
  g_last_start.reset();
}

}  // namespace installer
