// The install task's writes failing one at a time, as SQLite's own tests fail theirs: for
// N = 1, 2, ... the Nth call that changes the disk fails, once alone (a transient fault) and
// once with every call after it (a disk that stays broken), until a run meets no fault. After
// each faulted run a rerun on a healthy disk must finish the product, and the sandbox must
// then hold exactly what an install that never failed holds: the same registry values and
// the same files, with no temporary or half-written file left anywhere.
//
// A run that meets a fault may still succeed when the fault struck one of the install's
// best-effort writes (the uninstall entry, the URL protocol, the auto-start switches, the
// polkit action): those, and only those, may then be missing until the rerun.
//
// Two sweeps: the files the task writes through its Files (downloads, the extraction plugin,
// the unpack folders, the polkit action), and the registry store's database, whose writes
// (the last the install makes) fail through a SQLite VFS that wraps the default one.
//
// The task runs in this process, one sandbox per N, against one services stand-in that serves
// a release of one small component.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/reg_helpers.h"
#include "base/settings.h"
#include "common/install_snapshot.h"
#include "common/scoped_env.h"
#include "common/scoped_sandbox.h"
#include "installer/run/global_config.h"
#include "installer/engine/install.h"
#include "installer/engine/install_hooks.h"
#include "installer/run/process.h"
#include "installer/engine/product_locations.h"
#include "make_7z.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "support/faulty_files.h"
#include "support/services_process.h"

namespace {
namespace fs = std::filesystem;
using installer::Install;
using installer::InstallResult;
using kvtest::FileOp;

// ---- A SQLite VFS that fails the Nth change to the registry store ---------------------------
//
// Wraps the default VFS and passes every call on, except that the Nth write, truncate, sync
// or delete of a file whose name contains the armed path part fails with the matching I/O
// error (with `sticky`, every later one too). Registered as the default, so the registry
// store's connections opened after it use it; disarmed it only forwards.
class FaultyVfs {
 public:
  static FaultyVfs& Get() {
    static FaultyVfs* vfs = new FaultyVfs();  // registered with SQLite for the process's life
    return *vfs;
  }

  void Arm(std::string path_part, int nth, bool sticky) {
    std::lock_guard lk(mu_);
    path_part_ = std::move(path_part);
    nth_ = nth;
    sticky_ = sticky;
    seen_ = 0;
    failures_ = 0;
  }
  void Disarm() { Arm({}, 0, false); }
  int Failures() const {
    std::lock_guard lk(mu_);
    return failures_;
  }
  // Changes seen since the last Arm on files of the armed part.
  int Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  struct File {
    sqlite3_file base;  // first: SQLite sees this struct as its sqlite3_file
    const char* name;   // SQLite's, valid until xClose; "" for a file opened without a name
    sqlite3_file* inner;
  };

  FaultyVfs() {
    inner_ = sqlite3_vfs_find(nullptr);
    vfs_.iVersion = 2;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + inner_->szOsFile;
    vfs_.mxPathname = inner_->mxPathname;
    vfs_.zName = "kv-faulty";
    vfs_.pAppData = this;
    vfs_.xOpen = &FaultyVfs::Open;
    vfs_.xDelete = &FaultyVfs::Delete;
    // The rest only forwards, with the wrapped VFS as the one called.
    vfs_.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) { return Base()->xAccess(Base(), name, flags, out); };
    vfs_.xFullPathname = [](sqlite3_vfs*, const char* name, int n, char* out) { return Base()->xFullPathname(Base(), name, n, out); };
    vfs_.xDlOpen = [](sqlite3_vfs*, const char* name) { return Base()->xDlOpen(Base(), name); };
    vfs_.xDlError = [](sqlite3_vfs*, int n, char* out) { Base()->xDlError(Base(), n, out); };
    vfs_.xDlSym = [](sqlite3_vfs*, void* h, const char* sym) { return Base()->xDlSym(Base(), h, sym); };
    vfs_.xDlClose = [](sqlite3_vfs*, void* h) { Base()->xDlClose(Base(), h); };
    vfs_.xRandomness = [](sqlite3_vfs*, int n, char* out) { return Base()->xRandomness(Base(), n, out); };
    vfs_.xSleep = [](sqlite3_vfs*, int us) { return Base()->xSleep(Base(), us); };
    vfs_.xCurrentTime = [](sqlite3_vfs*, double* out) { return Base()->xCurrentTime(Base(), out); };
    vfs_.xGetLastError = [](sqlite3_vfs*, int n, char* out) { return Base()->xGetLastError(Base(), n, out); };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) { return Base()->xCurrentTimeInt64(Base(), out); };
    methods_.iVersion = 3;
    methods_.xClose = [](sqlite3_file* f) {
      File* file = reinterpret_cast<File*>(f);
      return file->inner->pMethods ? file->inner->pMethods->xClose(file->inner) : SQLITE_OK;
    };
    methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return Inner(f)->pMethods->xRead(Inner(f), b, n, o); };
    methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      if (Self().Fails(f)) return SQLITE_IOERR_WRITE;
      return Inner(f)->pMethods->xWrite(Inner(f), b, n, o);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      if (Self().Fails(f)) return SQLITE_IOERR_TRUNCATE;
      return Inner(f)->pMethods->xTruncate(Inner(f), size);
    };
    methods_.xSync = [](sqlite3_file* f, int flags) {
      if (Self().Fails(f)) return SQLITE_IOERR_FSYNC;
      return Inner(f)->pMethods->xSync(Inner(f), flags);
    };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) { return Inner(f)->pMethods->xFileSize(Inner(f), size); };
    methods_.xLock = [](sqlite3_file* f, int level) { return Inner(f)->pMethods->xLock(Inner(f), level); };
    methods_.xUnlock = [](sqlite3_file* f, int level) { return Inner(f)->pMethods->xUnlock(Inner(f), level); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) { return Inner(f)->pMethods->xCheckReservedLock(Inner(f), out); };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) { return Inner(f)->pMethods->xFileControl(Inner(f), op, arg); };
    methods_.xSectorSize = [](sqlite3_file* f) { return Inner(f)->pMethods->xSectorSize(Inner(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) { return Inner(f)->pMethods->xDeviceCharacteristics(Inner(f)); };
    methods_.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
      return Inner(f)->pMethods->xShmMap(Inner(f), page, size, extend, out);
    };
    methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) { return Inner(f)->pMethods->xShmLock(Inner(f), offset, n, flags); };
    methods_.xShmBarrier = [](sqlite3_file* f) { Inner(f)->pMethods->xShmBarrier(Inner(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int del) { return Inner(f)->pMethods->xShmUnmap(Inner(f), del); };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** out) { return Inner(f)->pMethods->xFetch(Inner(f), o, n, out); };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return Inner(f)->pMethods->xUnfetch(Inner(f), o, p); };
    sqlite3_vfs_register(&vfs_, /*makeDflt=*/1);
  }

  static FaultyVfs& Self() { return Get(); }
  static sqlite3_vfs* Base() { return Get().inner_; }
  static sqlite3_file* Inner(sqlite3_file* f) { return reinterpret_cast<File*>(f)->inner; }

  static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    FaultyVfs& self = *static_cast<FaultyVfs*>(vfs->pAppData);
    File* file = reinterpret_cast<File*>(f);
    file->base.pMethods = nullptr;
    file->name = nullptr;
    file->inner = reinterpret_cast<sqlite3_file*>(file + 1);
    file->inner->pMethods = nullptr;
    const int rc = self.inner_->xOpen(self.inner_, name, file->inner, flags, out_flags);
    if (rc != SQLITE_OK) {
      if (file->inner->pMethods) file->inner->pMethods->xClose(file->inner);
      return rc;
    }
    file->name = name ? name : "";
    file->base.pMethods = &self.methods_;
    return SQLITE_OK;
  }
  static int Delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    FaultyVfs& self = *static_cast<FaultyVfs*>(vfs->pAppData);
    if (self.FailsOn(name ? name : "")) return SQLITE_IOERR_DELETE;
    return self.inner_->xDelete(self.inner_, name, sync_dir);
  }

  bool Fails(sqlite3_file* f) { return FailsOn(reinterpret_cast<File*>(f)->name); }
  bool FailsOn(const std::string& name) {
    std::lock_guard lk(mu_);
    if (nth_ <= 0 || path_part_.empty() || name.find(path_part_) == std::string::npos) return false;
    ++seen_;
    if (seen_ == nth_ || (sticky_ && seen_ > nth_)) {
      ++failures_;
      return true;
    }
    return false;
  }

  sqlite3_vfs* inner_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  mutable std::mutex mu_;
  std::string path_part_;
  int nth_ = 0;
  bool sticky_ = false;
  int seen_ = 0;
  int failures_ = 0;
};

// The install's best-effort writes: the failure of one is logged and the run goes on, so a
// run that met a fault may report success without them (its rerun writes them). Anything
// else a successful run leaves unlike a clean install is a fault of the sweep's finding.
const std::vector<std::string> kBestEffort = {
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kelvane\\",  // the uninstall entry
    "HKLM\\SOFTWARE\\Classes\\Kelvane\\",                                      // the URL protocol
    "HKLM\\SOFTWARE\\Marovin\\Kelvane\\Settings\\KelvaneStore\\",               // the auto-start switches
    "HKLM\\SOFTWARE\\Marovin\\Kelvane\\ClientType",                              // client type and experiment
    "HKCU\\SOFTWARE\\Marovin\\Kelvane\\ClientType",
    "HKLM\\SOFTWARE\\Marovin\\Kelvane\\ExperimentId",
    "usr/share/polkit-1",                                                  // the polkit action
    "var/opt/KelvaneData/Component/KelvaneStore.7z.efdindex",              // a finished download's index
};

bool IsBestEffort(const std::string& entry) {
  return std::any_of(kBestEffort.begin(), kBestEffort.end(), [&](const std::string& p) { return entry.rfind(p, 0) == 0; });
}

// Cases of one sweep reported before it stops: enough to see a pattern, not a flood.
constexpr int kReportedCases = 5;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// ---- The sweep --------------------------------------------------------------------------------

// What the comparison leaves out: the settings the test writes. Everything else of the
// sandbox counts, the temporary folder too: a temporary file left there is a stray.
const testing_support::SnapshotScope kScope{
    .foreign_keys = {"SOFTWARE\\Marovin\\KelvaneInstaller"},
};

// One run of the install in a sandbox of its own: a fresh process object, the task's files,
// and the components of the served release.
class SandboxRun {
 public:
  SandboxRun(const data::ClientUpdateInfo& release, platform::Files& files) : files_(files) {
    // Fail fast and retry at once: a persistent fault would otherwise wait out 15 attempts.
    for (auto [name, value] : {std::pair{"DownloadAttempts", 2}, {"DownloadRetryPauseMs", 10}, {"FileLandedChecks", 1}})
      base::reg::WriteNumber(base::reg::kHKLM, base::settings::kKey, name, value);
    // Both hives exist before any fault is armed: a store that cannot be created stays
    // unusable for the rest of its process, which a rerun in a new process would not see.
    base::reg::WriteNumber(base::reg::kHKCU, "SOFTWARE\\KelvaneSweep", "Opened", 1);
    base::reg::DeleteTree(base::reg::kHKCU, "SOFTWARE\\KelvaneSweep");
    process_.locations().SetProductName("Kelvane");
    auto& c = process_.config();
    c.engine_type = 0;  // the store's archive: every step of the install, once
    c.install_dir = sb_.root() / "opt/Marovin/Kelvane";
    c.data_dir = sb_.root() / "var/opt/KelvaneData";
    c.download_directory = c.data_dir / "Component";
    process_.hooks().request_update_info = [release](const installer::RetryWait&) {
      return installer::UpdateInfoResult{release, {}};
    };
  }

  // Runs the task, and after a success writes the completion mark as the front end does.
  InstallResult Install() {
    installer::Install task(process_.config(), process_.record(), process_.hooks(), {}, files_);
    InstallResult r = task.Run();
    if (r == InstallResult::kSuccess && !process_.locations().MarkInstallComplete().ok()) r = InstallResult::kRegistryWriteFailed;
    return r;
  }

  const fs::path& root() const { return sb_.root(); }

 private:
  testing_support::ScopedSandbox sb_;
  installer::Process process_;
  platform::Files& files_;
};

class FaultSweep : public ::testing::Test {
 protected:
  // A release of one small store component, so that each N costs little: its Setup.exe is a
  // script that only succeeds, its other files the ones the install checks for.
  static void SetUpTestSuite() {
    FaultyVfs::Get();  // before any registry connection of the sweep's sandboxes is opened
    // The sandboxes (and the stand-in's) live in memory where it can: the faults here are
    // made, not met, and the syncs of a real disk would cost most of the sweep's time.
    if (fs::is_directory("/dev/shm")) {
      memory_dir_ = fs::path("/dev/shm") / ("kv-fault-sweep-" + std::to_string(platform::CurrentProcessId()));
      fs::create_directories(memory_dir_);
      env_ = std::make_unique<testing_support::ScopedEnv>("TMPDIR", memory_dir_.string());
    }
    release_dir_ = fs::temp_directory_path() / ("kelvane-sweep-release-" + std::to_string(platform::CurrentProcessId()));
    fs::remove_all(release_dir_);
    fs::create_directories(release_dir_);
    const fs::path archive = release_dir_ / "KelvaneStore.7z";
    engine_test::Make7z(archive, {{"Setup.exe", "#!/bin/sh\nexit 0\n"},
                                  {"KelvaneLauncher.exe", "launcher"},
                                  {"Uninstall.exe", "uninstaller"},
                                  {"resources/icon/apk.ico", "icon"},
                                  {"payload/readme.txt", "the store's files"}});
    ASSERT_FALSE(HasFatalFailure());
    services_ = std::make_unique<kvtest::ServicesProcess>(kvtest::ServicesOptions{.files_dir = release_dir_});
    std::string error;
    ASSERT_TRUE(services_->Start(&error)) << error;
    const std::string bytes = testing_support::ReadFile(archive);
    data::Component store;
    store.name = "KelvaneStore";
    store.type = 1;
    store.size = bytes.size();
    store.md5 = base::Md5Hex(bytes);
    store.version = "5.1.0.100";
    store.url = services_->http_base() + "/files/KelvaneStore.7z";
    release_.version = "5.1.0.100";
    release_.components = {store};
  }
  static void TearDownTestSuite() {
    services_.reset();
    std::error_code ec;
    fs::remove_all(release_dir_, ec);
    env_.reset();
    if (!memory_dir_.empty()) fs::remove_all(memory_dir_, ec);
  }

  // A clean install's sandbox, as every rerun must leave its own.
  static testing_support::Snapshot Clean() {
    platform::PosixFiles files;
    SandboxRun run(release_, files);
    EXPECT_EQ(run.Install(), InstallResult::kSuccess);
    return testing_support::TakeSnapshot(run.root(), kScope);
  }

  // One N of a sweep: `fail` arms the fault before the faulted run and says how many faults
  // struck after it (through `struck`); the rerun goes on a healthy disk. Returns false once
  // the faulted run met no fault, which ends the sweep.
  struct Outcome {
    bool faulted = false;
    InstallResult first = InstallResult::kSuccess;
    bool repaired = true;  // nothing wrong found: a success lost only best-effort writes, the rerun repaired all
  };
  template <class Arm, class Struck, class Disarm>
  static Outcome OneCase(platform::Files& files, const testing_support::Snapshot& clean, Arm arm, Struck struck, Disarm disarm,
                         const std::string& what) {
    Outcome out;
    SandboxRun run(release_, files);
    arm();
    out.first = run.Install();
    out.faulted = struck() > 0;
    disarm();
    if (!out.faulted) {
      EXPECT_EQ(out.first, InstallResult::kSuccess) << what;
      return out;
    }
    if (out.first == InstallResult::kSuccess) {
      // A run that met a fault and still reported success: what it left unfinished.
      const testing_support::Snapshot after = testing_support::TakeSnapshot(run.root(), kScope);
      std::vector<std::string> unfinished;
      for (const auto& [entry, value] : clean)
        if (!after.count(entry) || after.at(entry) != value) unfinished.push_back(entry);
      for (const auto& [entry, value] : after)
        if (!clean.count(entry)) unfinished.push_back(entry + " (extra)");
      for (const std::string& entry : unfinished) {
        left_unfinished_.insert(entry);
        if (!IsBestEffort(entry)) {
          ADD_FAILURE() << what << ": reported success without " << entry;
          out.repaired = false;
        }
      }
    }
    const InstallResult again = run.Install();
    EXPECT_EQ(again, InstallResult::kSuccess) << what << ", first run " << static_cast<int>(out.first);
    const std::string difference = testing_support::SnapshotDifference(clean, testing_support::TakeSnapshot(run.root(), kScope));
    EXPECT_EQ(difference, "") << what << ", first run " << static_cast<int>(out.first);
    out.repaired = out.repaired && again == InstallResult::kSuccess && difference.empty();
    return out;
  }

  static inline fs::path memory_dir_;
  static inline std::unique_ptr<testing_support::ScopedEnv> env_;
  static inline fs::path release_dir_;
  static inline std::unique_ptr<kvtest::ServicesProcess> services_;
  static inline data::ClientUpdateInfo release_;
  // Entries that a faulted run reporting success left different from a clean install.
  static inline std::set<std::string> left_unfinished_;
};

// Every file call of the task that changes the disk, failed in turn.
TEST_F(FaultSweep, EachFailedFileCallIsRepairedByTheNextRun) {
  const testing_support::Snapshot clean = Clean();
  ASSERT_FALSE(HasFailure());
  for (const char* entry : {"HKLM\\SOFTWARE\\Marovin\\Kelvane\\Version", "HKLM\\SOFTWARE\\Marovin\\Kelvane\\InstallComplete",
                            "var/opt/KelvaneData/Component/KelvaneStore.7z", "var/opt/KelvaneData/Component/KelvaneStore/Setup.exe"})
    EXPECT_TRUE(clean.count(entry)) << entry;

  for (const bool sticky : {false, true}) {
    const auto started = std::chrono::steady_clock::now();
    int faulted_runs = 0;
    int failed_runs = 0;
    int unrepaired = 0;
    for (int n = 1; n < 2000; ++n) {
      const std::string what = std::string(sticky ? "persistent" : "transient") + " fault of file call " + std::to_string(n);
      SCOPED_TRACE(what);
      kvtest::FaultyFiles files;
      Outcome o = OneCase(
          files, clean, [&] { files.Add({FileOp::kAnyChange, "", n, EIO, sticky}); }, [&] { return files.Failures(); },
          [&] { files.Clear(); }, what);
      if (!o.faulted) break;
      ++faulted_runs;
      failed_runs += o.first != InstallResult::kSuccess;
      if (!o.repaired && ++unrepaired == kReportedCases) break;
    }
    // The sweep reached past the last call: it saw every one of them fail.
    EXPECT_GT(faulted_runs, 10) << (sticky ? "persistent" : "transient");
    std::printf("[ sweep    ] files, %s: %d calls failed in turn, %d runs ended in failure, %.1f s\n",
                sticky ? "persistent" : "transient", faulted_runs, failed_runs, Seconds(started));
    for (const std::string& entry : left_unfinished_) std::printf("[ sweep    ]   left by a successful run: %s\n", entry.c_str());
    left_unfinished_.clear();
  }
}

// Every write, truncate, sync and delete of the registry store's files, failed in turn.
TEST_F(FaultSweep, EachFailedRegistryStoreWriteIsRepairedByTheNextRun) {
  const testing_support::Snapshot clean = Clean();
  ASSERT_FALSE(HasFailure());
  FaultyVfs& vfs = FaultyVfs::Get();
  for (const bool sticky : {false, true}) {
    const auto started = std::chrono::steady_clock::now();
    int faulted_runs = 0;
    int failed_runs = 0;
    int unrepaired = 0;
    for (int n = 1; n < 2000; ++n) {
      const std::string what = std::string(sticky ? "persistent" : "transient") + " fault of store write " + std::to_string(n);
      SCOPED_TRACE(what);
      platform::PosixFiles files;
      Outcome o = OneCase(
          files, clean, [&] { vfs.Arm("/kelvane/registry/", n, sticky); }, [&] { return vfs.Failures(); }, [&] { vfs.Disarm(); },
          what);
      if (!o.faulted) break;
      ++faulted_runs;
      failed_runs += o.first != InstallResult::kSuccess;
      if (!o.repaired && ++unrepaired == kReportedCases) break;
    }
    EXPECT_GT(faulted_runs, 5) << (sticky ? "persistent" : "transient");
    std::printf("[ sweep    ] registry store, %s: %d writes failed in turn, %d runs ended in failure, %.1f s\n",
                sticky ? "persistent" : "transient", faulted_runs, failed_runs, Seconds(started));
    for (const std::string& entry : left_unfinished_) std::printf("[ sweep    ]   left by a successful run: %s\n", entry.c_str());
    left_unfinished_.clear();
  }
}

}  // namespace
