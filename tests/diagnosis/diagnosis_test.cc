// The diagnosis package end to end: collected in a sandbox root, packed by the extraction
// plugin, uploaded to the services stand-in and opened there with 7-Zip (7zz).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "base/reg_helpers.h"
#include "diagnosis/diagnosis_fixture.h"
#include "installer/services/diagnosis.h"
#include "installer/services/feedback_page.h"
#include "installer/run/global_config.h"
#include "installer/engine/product_locations.h"
#include "net/service_admin.h"
#include "platform/hidden_command.h"
#include "platform/program_lookup.h"
#include "platform/shell_folders.h"
#include "pylora/pylora_client.h"
#include "support/services_process.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using diagtest::FakeDesktop;
using installer::ProductLocations;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Member names of a 7z archive, as 7-Zip lists them.
std::set<std::string> ArchiveMembers(const fs::path& archive) {
  // With -slt 7-Zip prints each member as "key = value" lines; only the values of the "Path = "
  // lines are kept. A failing run still returns whatever names were parsed, after the EXPECT has
  // recorded the failure.
  platform::CapturedRun r = platform::RunHidden({"7zz", "l", "-slt", "-ba", archive.string()}, 30s);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::set<std::string> names;
  std::regex path_line(R"(^Path = (.*)$)");
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, path_line)) names.insert(m[1]);
  }
  return names;
}

// One member's bytes, extracted by 7-Zip.
std::string ArchiveMember(const fs::path& archive, const std::string& name, const fs::path& scratch) {
  // Clearing scratch first means a member left by an earlier extraction cannot be read in place of
  // this one; the file is then read from scratch/name, so name must be a plain member name without
  // folders.
  fs::remove_all(scratch);
  platform::CapturedRun r = platform::RunHidden({"7zz", "x", "-y", "-o" + scratch.string(), archive.string(), name}, 30s);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return ReadFile(scratch / name);
}

// Polls the count of running collection threads every 50 ms; false means some were still running
// at the deadline.
bool WaitForCollections(std::chrono::seconds timeout = 120s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (installer::DiagnosisThreadsRunning() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class Diagnosis : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductLocations::Current().SetProductName("Kelvane");
    std::string error;
    ASSERT_TRUE(services_.Start(&error)) << error;
    kvtest::UseServices(services_);
    // The plugin where the install stage releases it.
    fs::path plugin = ProductLocations::Current().TempProductDir(installer::kTempInstallResources) / "7za.dll";
    // KELVANE_PACK_PLUGIN is a path given by the build; this copy is set to 0644, while the test
    // that removes it expects the installer's own copy to be 0700.
    fs::copy_file(KELVANE_PACK_PLUGIN, plugin, fs::copy_options::overwrite_existing);
    fs::permissions(plugin, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  void TearDown() override { EXPECT_TRUE(WaitForCollections()); }

  nlohmann::json Uploads() { return kvtest::AdminGet(services_, "/admin/uploads"); }
  std::vector<fs::path> ArchivesLeft() {
    std::vector<fs::path> out;
    // Leftover archives are recognised in the product's temporary root by their
    // "KelvaneDiagnosis-" prefix.
    for (auto& e : fs::directory_iterator(ProductLocations::Current().TempProductDir(installer::kTempRoot)))
      if (e.path().filename().string().rfind("KelvaneDiagnosis-", 0) == 0) out.push_back(e.path());
    return out;
  }

  testing_support::ScopedSandbox sb_;
  kvtest::ServicesProcess services_;
  FakeDesktop desktop_{sb_.root() / "desktop"};
  diagtest::TestProcess process_;  // ends first: joins what the tests started
};

// Each source gets entries that should be taken and entries that should not: "current" is not a
// version folder, notes.txt and unrelated.log are not collected names, and two links lead into
// secret; the expected member set below holds none of these.
TEST_F(Diagnosis, HelpLinkUploadsAPackageThatSevenZipOpens) {
  const ProductLocations& loc = ProductLocations::Current();
  // 4242 must reappear in the clipboard text and in diagnosis.log.
  base::reg::WriteNumber(base::reg::kHKLM, loc.ProductKey(), "ChannelId", 4242);
  const fs::path data = loc.DataPath();
  const fs::path app_logs = loc.AppPath() / "logs";
  WriteFile(data / "Component/Store/logs/setup.log", "store setup\n");
  WriteFile(data / "Component/deep/er/Box/logs/box.xlog", "box setup\n");
  WriteFile(loc.KindInstallDir(1) / "5.1.0.100/logs/store.log", "store run\n");
  WriteFile(loc.KindInstallDir(1) / "current/logs/other.log", "not a version folder\n");
  WriteFile(app_logs / "logcatd.1", "logcat lines\n");
  WriteFile(app_logs / "notes.txt", "not a log\n");
  WriteFile(app_logs / "sub/tombstone_01", "tombstone\n");
  // Both dup.log files map to the one member "[aow]dup.log"; which copy wins is left open below.
  WriteFile(app_logs / "a/dup.log", "first\n");
  WriteFile(app_logs / "b/dup.log", "second\n");
  WriteFile(sb_.root() / "secret/shadow.log", "never leaves the machine\n");
  fs::create_symlink(sb_.root() / "secret/shadow.log", app_logs / "linked.log");
  fs::create_directory_symlink(sb_.root() / "secret", app_logs / "linked-folder");
  WriteFile(loc.TempProductDir(0) / "kelvane_install.log", "installer log\n");
  WriteFile(loc.TempProductDir(0) / "unrelated.log", "not a source\n");
  WriteFile(loc.RoamingDir(9) / "context_menu_state.dat", "menu\n");

  // The fake desktop sets DISPLAY and clears WAYLAND_DISPLAY, so the clipboard text is expected
  // through xclip, not wl-copy.
  installer::OpenUrlWithDiagnosis("https://kivo.example/join/kelvane-feedback", true);
  EXPECT_EQ(desktop_.Received("xdg-open"), "https://kivo.example/join/kelvane-feedback");
  auto clip = desktop_.Received("xclip");
  ASSERT_TRUE(clip);
  std::smatch m;
  // The clipboard must hold exactly these three lines; the first carries the remote path the
  // upload will use.
  ASSERT_TRUE(std::regex_match(*clip, m, std::regex(R"(Diagnosis Path: (\S+)\nChannel Id: 4242\ncode-0-d0-0-d1-0-d2-0-d3-0)")))
      << *clip;
  const std::string remote = m[1];
  // The remote path is kelvane/diagnosis/, a year/month/day folder, the device id and a time stamp
  // of at least 17 digits, as DiagnosisTimeStamp makes in the last test.
  const std::string device = pylora::PyloraClient::PyloraDeviceId();
  EXPECT_TRUE(std::regex_match(remote, std::regex(R"(kelvane/diagnosis/\d{4}/\d{2}/\d{2}/)" + device + R"(/\d{17,}\.7z)")))
      << remote;

  ASSERT_TRUE(WaitForCollections());
  nlohmann::json uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u) << uploads.dump();
  EXPECT_EQ(uploads[0]["remote_path"], remote);
  const fs::path archive = uploads[0]["stored"].get<std::string>();
  // What a person sees: the stand-in's list of kept uploads.
  platform::CapturedRun listed = platform::RunHidden(
      {(kvtest::BinDir() / "kelvane-services").string(), "uploads", "--state-dir", archive.parent_path().parent_path().string()}, 30s);
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(nlohmann::json::parse(listed.output, nullptr, false)["remote_path"], remote) << listed.output;

  std::set<std::string> expected = {
      "diagnosis.log",           "[setup-Store]setup.log",  "[setup-Box]box.xlog",
      "[kelvane-5.1.0.100]store.log", "[aow]logcatd.1",   "[aow]tombstone_01",
      "[aow]dup.log",            "[temp-install]kelvane_install.log", "[context_menu]context_menu_state.dat",
  };
  // The journal members exist only where journalctl can be found.
  if (platform::FindProgram("journalctl")) expected.insert({"Application.journal.txt", "System.journal.txt"});
  EXPECT_EQ(ArchiveMembers(archive), expected);

  const fs::path scratch = sb_.root() / "extracted";
  EXPECT_EQ(ArchiveMember(archive, "[aow]logcatd.1", scratch), "logcat lines\n");
  const std::string dup = ArchiveMember(archive, "[aow]dup.log", scratch);
  EXPECT_TRUE(dup == "first\n" || dup == "second\n") << dup;

  const std::string log = ArchiveMember(archive, "diagnosis.log", scratch);
  // Each piece is searched from the end of the previous match, so a piece that is missing or comes
  // too early fails; the three process lines must read cpu -1 and 0 private memory.
  const char* order[] = {"CPU: ",           "windows version: ", "GPU: \n",         "MainVersion: 1.0.0.0\n",
                         "KelvaneVersion: ", "ImageVersion: ",    "VemuVersion: ",   "GUID: " ,
                         "ChannelId: 4242\n", "env detect desc: \n", "操作系统: ",     "CPU型号: ",
                         "性能配置: ",        "VEmuHeadless.exe cpu:-1 private memory:0\n", "Kelvane.exe cpu:-1 private memory:0\n",
                         "KelvaneStore.exe cpu:-1 private memory:0\n", "system cpu usage:"};
  size_t at = 0;
  for (const char* piece : order) {
    size_t found = log.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << log;
    at = found + std::strlen(piece);
  }
  // The GUID line carries the same device id as the remote path.
  EXPECT_NE(log.find("GUID: " + device + "\n"), std::string::npos);

  // Nothing stays behind: neither the archive nor the working folder.
  EXPECT_TRUE(ArchivesLeft().empty());
  EXPECT_FALSE(fs::exists(platform::TempDir() / "KelvaneDiagnosis"));
}

TEST_F(Diagnosis, TwoStartsWithinAMinuteUploadOnceAndBothNameThatPackage) {
  const std::string first = installer::StartDiagnosis();
  const std::string second = installer::StartDiagnosis();
  // The second start sends nothing: it names the package the first one sends.
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, second);
  ASSERT_TRUE(WaitForCollections());
  nlohmann::json uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u) << uploads.dump();
  EXPECT_EQ(uploads[0]["remote_path"], first);
}

// Each case breaks the upload a different way before handing Upload a hand-made archive; the
// archive must be deleted either way, and each case expects its own error line.
TEST_F(Diagnosis, FailedUploadStillDeletesTheArchive) {
  struct Case {
    const char* what;
    std::function<void()> fault;
    std::string line;
  } cases[] = {
      {"service answers 500", [&] { kvtest::SetBehaviour(services_, "upload", {{"status", 500}}); },
       "upload diagnosis fail, error code [0], http code [500]"},
      {"nothing listens",
       [] {
         kvtest::SetSetting(base::settings::kServiceBaseUrl, "https://127.0.0.1:9");
       },
       "upload diagnosis fail, error code [7], http code [0]"},
  };
  // Numbers the cases so each gets its own archive name and remote path.
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.fault();
    const fs::path archive = installer::DiagnosisArchivePath(std::to_string(++n));
    WriteFile(archive, "7z bytes");
    // The log file is shared by every test of the binary, so the expected line is looked for only
    // after the size it had before this case.
    const size_t from = diagtest::LogSize();
    EXPECT_FALSE(installer::Upload("kelvane/diagnosis/x/" + std::to_string(n) + ".7z", archive));
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(diagtest::LogHas(c.line, from));
  }
  EXPECT_TRUE(Uploads().empty());
}

// With no archive at the path, Upload must fail without sending any upload request.
TEST_F(Diagnosis, MissingArchiveIsNotUploaded) {
  EXPECT_FALSE(installer::Upload("kelvane/diagnosis/x/none.7z", installer::DiagnosisArchivePath("none")));
  EXPECT_TRUE(kvtest::RequestLog(services_, "upload").empty());
}

// A link to another folder holds the working folder's name; the collection must still make an
// owner-only archive, leave the link and the folder it points at untouched, and leave nothing
// named "KelvaneDiagnosis-..." in the temporary folder.
TEST_F(Diagnosis, ArchiveIsOwnerOnlyAndAForeignWorkingFolderIsLeftAlone) {
  // Something that is not this process's folder holds the working folder's name.
  const fs::path elsewhere = sb_.root() / "elsewhere";
  WriteFile(elsewhere / "keep.log", "keep\n");
  fs::create_directory_symlink(elsewhere, platform::TempDir() / "KelvaneDiagnosis");

  const fs::path archive = installer::DiagnosisArchivePath("42");
  ASSERT_TRUE(installer::CollectDiagnosis(archive));
  struct stat st{};
  // lstat, so a link at the archive's path would be seen as a link and not as its target.
  ASSERT_EQ(lstat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(ArchiveMembers(archive).count("diagnosis.log"));
  EXPECT_EQ(ReadFile(elsewhere / "keep.log"), "keep\n");
  EXPECT_TRUE(fs::is_symlink(platform::TempDir() / "KelvaneDiagnosis"));
  for (auto& e : fs::directory_iterator(platform::TempDir()))
    EXPECT_EQ(e.path().filename().string().rfind("KelvaneDiagnosis-", 0), std::string::npos) << e.path();
}

// With the released plugin removed, collecting must write it out again as a regular file of mode
// 0700, unlike the 0644 copy SetUp places.
TEST_F(Diagnosis, AFreshMachineWritesOutThePluginTheInstallerCarries) {
  // The install ended before its stage released the plugin: no copy anywhere on the disk.
  const fs::path released = ProductLocations::Current().TempProductDir(installer::kTempInstallResources) / "7za.dll";
  fs::remove(released);
  const fs::path archive = installer::DiagnosisArchivePath("43");
  ASSERT_TRUE(installer::CollectDiagnosis(archive));
  EXPECT_TRUE(ArchiveMembers(archive).count("diagnosis.log"));
  struct stat st{};
  ASSERT_EQ(lstat(released.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists(platform::TempDir() / "KelvaneDiagnosis"));
}

// What other local users can plant in the folders the logs come from, and logs too big to
// send: each fault with the member it would have put into the package.
TEST_F(Diagnosis, PlantedLinkedAndSpecialLogsStayOutAndHugeOnesAreCut) {
  // The same stranger uid as in the checked-tree tests; the expected notes quote it.
  constexpr uid_t kStranger = 4321;
  const ProductLocations& loc = ProductLocations::Current();
  const fs::path temp = platform::TempDir();
  const fs::path app_logs = loc.AppPath() / "logs";
  const fs::path secret = sb_.root() / "root-only";
  WriteFile(secret / "log/shadow.log", "root only\n");
  // secret becomes 0700, a folder only its owner, root, may enter.
  fs::permissions(secret, fs::perms::owner_all);
  WriteFile(app_logs / "kept.log", "kept\n");
  // lchown changes the owner of a link itself, not of what it points at, and the recursion hands
  // every entry below a folder to the stranger too.
  auto stranger_owns = [&](const fs::path& p) {
    if (fs::is_directory(p)) {
      for (auto& e : fs::recursive_directory_iterator(p)) ASSERT_EQ(lchown(e.path().c_str(), kStranger, kStranger), 0);
    }
    ASSERT_EQ(lchown(p.c_str(), kStranger, kStranger), 0);
  };
  struct Fault {
    const char* what;
    std::function<void()> plant;
    const char* member;  // what the old collection took
    const char* note;    // the line of diagnosis.log that says why it is missing
  } faults[] = {
      {"another user's folder in the shared temporary folder",
       [&] {
         WriteFile(temp / "AndroidEmulator/planted.log", "planted\n");
         stranger_owns(temp / "AndroidEmulator");
       },
       "[render]planted.log", "AndroidEmulator: a folder of user 4321"},
      {"a folder everyone may write to",
       [&] {
         WriteFile(temp / "vantoq_cgsdk/open.log", "open\n");
         ASSERT_EQ(chmod((temp / "vantoq_cgsdk").c_str(), 01777), 0);
       },
       "[cloud_sdk]open.log", "vantoq_cgsdk: a folder others may write to (mode 1777)"},
      {"another user's file",
       [&] {
         WriteFile(app_logs / "foreign.log", "foreign\n");
         stranger_owns(app_logs / "foreign.log");
       },
       "[aow]foreign.log", "foreign.log: a file of user 4321"},
      {"a hard link to a root-only file",
       [&] { fs::create_hard_link(secret / "log/shadow.log", app_logs / "hard.log"); }, "[aow]hard.log",
       "hard.log: a file with 2 links"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo((app_logs / "pipe.log").c_str(), 0600), 0); }, "[aow]pipe.log",
       "pipe.log: not a regular file"},
      {"a link on the way to the folder",
       [&] {
         // fennrun_data is replaced by a link into the root-only folder, so the way to its logs
         // passes through a link.
         fs::remove_all(loc.DataPath() / "fennrun_data");
         fs::create_directory_symlink(secret, loc.DataPath() / "fennrun_data");
       },
       "[fennrun]shadow.log", "fennrun_data: a link"},
  };
  // All faults are planted before the one collection, so every reason line must appear in the same
  // diagnosis.log.
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    f.plant();
  }
  // A 1 GiB log that is nearly all hole, in a folder of root's.
  fs::create_directories(sb_.root() / "opt");
  const fs::path huge = loc.KindVersionDir(installer::kComponentBox) / "logs/huge.log";
  WriteFile(huge, "");
  // Resizing to 1 GiB less 10 bytes and appending the 10-byte tail line gives exactly 1073741824
  // bytes, the size the cut note quotes.
  fs::resize_file(huge, (uint64_t{1} << 30) - 10);
  { std::ofstream(huge, std::ios::app) << "tail line\n"; }

  const fs::path archive = installer::DiagnosisArchivePath("44");
  // file_bytes of 1 MiB cuts the huge log to its last 1048576 bytes; 8 MiB and 100 files leave
  // room for everything else.
  const installer::DiagnosisLimits limits{.file_bytes = 1 << 20, .package_bytes = 8 << 20, .files = 100};
  ASSERT_TRUE(installer::CollectDiagnosis(archive, {}, limits));
  const std::set<std::string> members = ArchiveMembers(archive);
  EXPECT_TRUE(members.count("[aow]kept.log"));
  const fs::path scratch = sb_.root() / "extracted";
  const std::string log = ArchiveMember(archive, "diagnosis.log", scratch);
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    EXPECT_FALSE(members.count(f.member));
    EXPECT_NE(log.find(f.note), std::string::npos) << log;
  }
  // No member may carry a name from the root-only folder, whatever route led there.
  for (const auto& m : members) EXPECT_EQ(m.find("shadow"), std::string::npos) << m;
  // The huge log: its last MiB, and diagnosis.log says so.
  const std::string cut = ArchiveMember(archive, "[vemu]huge.log", scratch);
  EXPECT_EQ(cut.size(), size_t{1} << 20);
  EXPECT_EQ(cut.substr(cut.size() - 10), "tail line\n");
  EXPECT_NE(log.find("cut [vemu]huge.log: kept the last 1048576 of 1073741824 bytes"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(temp / "KelvaneDiagnosis"));
}

TEST_F(Diagnosis, APackageStopsTakingFilesAtItsLimit) {
  const fs::path app_logs = ProductLocations::Current().AppPath() / "logs";
  // Six 1000-byte logs, each filled with a different letter, against a package limit of 2500
  // bytes.
  for (int i = 0; i < 6; ++i) WriteFile(app_logs / fmt::format("{}.log", i), std::string(1000, 'a' + i));
  const fs::path archive = installer::DiagnosisArchivePath("45");
  const installer::DiagnosisLimits limits{.file_bytes = 1000, .package_bytes = 2500, .files = 100};
  ASSERT_TRUE(installer::CollectDiagnosis(archive, {}, limits));
  const std::set<std::string> members = ArchiveMembers(archive);
  int64_t total = 0;
  int taken = 0;
  const fs::path scratch = sb_.root() / "extracted";
  // Which three files are taken is not checked, only how many and how many bytes they hold in all.
  for (int i = 0; i < 6; ++i) {
    const std::string name = fmt::format("[aow]{}.log", i);
    if (!members.count(name)) continue;
    ++taken;
    total += static_cast<int64_t>(ArchiveMember(archive, name, scratch).size());
  }
  EXPECT_EQ(taken, 3);  // 1000 + 1000 + the last 500 of the third
  EXPECT_EQ(total, 2500);
  const std::string log = ArchiveMember(archive, "diagnosis.log", scratch);
  EXPECT_NE(log.find("package limit reached (2500 bytes, 100 files)"), std::string::npos) << log;
}

// The cases show .log and .xlog counting only as a lower-case ending, logcatd and tombstone_ only
// at the start of a name, context_menu files taken, and a bare "log" or a name that merely
// contains logcatd refused.
TEST(DiagnosisNames, CollectedLogNames) {
  struct Case {
    const char* name;
    bool taken;
  } cases[] = {
      {"kelvane.log", true},      {"trace.xlog", true},       {"logcatd", true},         {"logcatd.7", true},
      {"logcatd-main.txt", true}, {"tombstone_03", true},     {"context_menu.ini", true}, {"notes.txt", false},
      {"log", false},             {"kelvane.LOG", false},     {"kelvane.log.1", false},   {"my_logcatd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(installer::IsCollectedLogName(c.name), c.taken) << c.name;
}

TEST(DiagnosisNames, RemotePathAndTimeStamp) {
  using namespace std::chrono;
  // 1765678526045123400 ns counted in 100 ns units gives 17656785260451234, the stamp expected
  // below.
  const system_clock::time_point t{nanoseconds(1765678526045123400LL)};
  EXPECT_EQ(installer::DiagnosisTimeStamp(t), "17656785260451234");
  const std::string remote = installer::DiagnosisRemotePath(t, "0123abcd");
  // Two adjacent days are accepted because this instant lies close enough to a day boundary that
  // the date depends on the time zone.
  EXPECT_TRUE(std::regex_match(remote, std::regex(R"(kelvane/diagnosis/2025/12/1[34]/0123abcd/17656785260451234\.7z)"))) << remote;
}

}  // namespace
