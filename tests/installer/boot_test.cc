// The real installer executable, run in a sandbox root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/reg_helpers.h"
#include "common/scoped_sandbox.h"
#include "installer/run/boot.h"
#include "installer/run/install_config_block.h"
#include "installer/engine/install_result.h"
#include "installer/services/installer_ipc.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sandbox.h"
#include "platform/shell_folders.h"

namespace {
namespace fs = std::filesystem;
using installer::InstallResult;
using testing_support::ReadFile;

// This folder holds the installer, kelvane-pack and kelvane-reg that the tests start as separate
// processes.
const fs::path kBin = KELVANE_BIN_DIR;

class Boot : public ::testing::Test {
 protected:
  // As a member, the sandbox is built together with the fixture and before SetUp, so SetUp's
  // registry writes happen while it exists.
  testing_support::ScopedSandbox sb_;

  void SetUp() override {
    // Nothing is installed in these runs (install action 3) and no event leaves the sandbox.
    const std::string settings = "SOFTWARE\\Marovin\\KelvaneInstaller";
    // Events and service requests go to port 9 on the local machine, and update retries pause 0
    // ms, so no run waits between attempts.
    base::reg::WriteNumber(base::reg::kHKLM, settings, "AnalyticsPort", 9);
    base::reg::WriteNumber(base::reg::kHKLM, settings, "UpdateRetryPauseMs", 0);
    base::reg::WriteString(base::reg::kHKLM, settings, "ServiceBaseUrl", "https://127.0.0.1:9");
  }

  // For .exe programs, --install-action 3 is appended unless the caller already passed
  // --install-action, and --disable-self-update 1 is always appended. The packed copy is also
  // named KelvaneInstaller.exe, so it gets the same additions, while kelvane-pack gets its
  // arguments unchanged. A run that ends without an exit code, for example after the 60 s timeout,
  // counts as -1.
  int RunProgram(const fs::path& program, std::vector<std::string> args) {
    if (program.extension() == ".exe" && std::find(args.begin(), args.end(), "--install-action") == args.end()) {
      args.push_back("--install-action");
      args.push_back("3");
    }
    if (program.extension() == ".exe") {
      args.push_back("--disable-self-update");
      args.push_back("1");
    }
    platform::StartOptions o;
    o.wait = true;
    o.timeout = std::chrono::seconds(60);
    auto r = platform::StartProcess(program, args, o);
    EXPECT_TRUE(r.started);
    return r.exit_code.value_or(-1);
  }
  InstallResult RunInstaller(std::vector<std::string> args) {
    return InstallResult{RunProgram(kBin / "KelvaneInstaller.exe", args)};
  }
  std::string Log() { return ReadFile(sb_.root() / "tmp/Marovin/Kelvane/kelvane_install.log"); }
  // Returns kelvane-reg's query listing of the key, or an empty string when the capture fails.
  std::string Query(const std::string& key) {
    return platform::RunAndCapture({(kBin / "kelvane-reg").string(), "query", key}).value_or("");
  }
};

// kelvane-pack writes a copy of the installer carrying the given JSON. --mode 2 selects the silent
// front end. The stale file is planted so that the check of install-resources shows the folder is
// removed after the run.
TEST_F(Boot, FirstRunWritesChannelAndSourceAndCleansUp) {
  fs::path packed = sb_.root() / "KelvaneInstaller.exe";
  ASSERT_EQ(RunProgram(kBin / "kelvane-pack", {(kBin / "KelvaneInstaller.exe").string(), packed.string(), "--json",
                                               R"({"channel_id":4242,"app_id":"com.example.game"})"}),
            0);
  testing_support::WriteFile(sb_.root() / "tmp/Marovin/Kelvane/install-resources/old.bin", "stale");
  EXPECT_EQ(InstallResult{RunProgram(packed, {"--mode", "2"})}, InstallResult::kSuccess);
  std::string q = Query("HKLM\\SOFTWARE\\Marovin\\Kelvane");
  // 0x1092 is 4242, the channel_id from the packed JSON.
  EXPECT_NE(q.find("    ChannelId    REG_QWORD    0x1092"), std::string::npos) << q;
  EXPECT_NE(q.find("    InstallSource    REG_SZ    {\"channel_id\":4242,\"app_id\":\"com.example.game\"}"), std::string::npos) << q;
  std::string log = Log();
  EXPECT_NE(log.find("[InitInstallConfig]: install source: {\"channel_id\":4242"), std::string::npos) << log;
  EXPECT_NE(log.find("[RunInstaller]: front end: InstallSilent"), std::string::npos) << log;
  EXPECT_NE(log.find("log end"), std::string::npos);
  EXPECT_FALSE(fs::exists(sb_.root() / "tmp/Marovin/Kelvane/install-resources"));
  // The firewall rule lives only while the installer runs.
  EXPECT_EQ(ReadFile(sb_.root() / "var/lib/kelvane/firewall.json").find("Kelvane Installer"), std::string::npos);
}

// Changing one byte of the packed JSON makes its md5 check fail. The run must then still succeed
// on the default channel, 2000.
TEST_F(Boot, EditedBlockRunsWithTheDefaults) {
  fs::path packed = sb_.root() / "KelvaneInstaller.exe";
  ASSERT_EQ(RunProgram(kBin / "kelvane-pack", {(kBin / "KelvaneInstaller.exe").string(), packed.string(), "--json",
                                               R"({"channel_id":4242})"}),
            0);
  std::string bytes = ReadFile(packed);
  // rfind takes the last "4242" in the file, and replacing its first character makes it "5242".
  auto pos = bytes.rfind("4242");
  ASSERT_NE(pos, std::string::npos);
  bytes[pos] = '5';
  testing_support::WriteFile(packed, bytes);
  // Gives the owner read, write and execute on the rewritten file so that it can be started.
  fs::permissions(packed, fs::perms::owner_all);
  // The --mode=2 form is accepted as well as "--mode 2".
  EXPECT_EQ(InstallResult{RunProgram(packed, {"--mode=2"})}, InstallResult::kSuccess);
  EXPECT_NE(Log().find("[ReadInstallConfig]: install json md5 mismatch"), std::string::npos);
  EXPECT_EQ(base::reg::ReadNumber(base::reg::kHKLM, base::reg::kProductKey, "ChannelId", -1), 2000);
}

// The name comes from the action, channel and elevation, and the scope from the same helper the
// installer uses, so the test holds the very lock that a run with these values would take. The
// lock lasts as long as held.
platform::NamedMutex::Outcome HoldSingleInstanceLock(platform::NamedMutex& held, int action, uint64_t channel) {
  const std::string name = installer::SingleInstanceMutexName(action, channel, platform::IsElevated());
  return held.Create(name, installer::SingleInstanceScope(name));
}

// Action 0 with channel 2000 matches a default run. The installer must stop with 101 before it
// chooses any front end, so the log has no "front end:".
TEST_F(Boot, SecondInstallerStopsWith101) {
  platform::NamedMutex held;
  ASSERT_EQ(HoldSingleInstanceLock(held, 0, 2000), platform::NamedMutex::Outcome::kCreated);
  EXPECT_EQ(RunInstaller({"--mode", "2"}), InstallResult::kAnotherInstallerRunning);
  EXPECT_NE(Log().find("result 101"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("front end:"), std::string::npos);
}

// Root's runs for two desktop users install into the same folders and keys: the second one
// waits its turn whoever started it, and neither lock is in a folder the users can write.
TEST_F(Boot, InstallersOfTwoDesktopUsersExcludeEachOther) {
  // SUDO_UID and SUDO_GID are set only while the lock is created, so it is taken as root acting
  // for user 65534. The installer, started without them, must still collide with it. The runtime
  // folder must belong to the effective user and have no group or other write bits (022).
  if (::geteuid() != 0) GTEST_SKIP() << "a second desktop user needs root";
  ::setenv("SUDO_UID", "65534", 1);
  ::setenv("SUDO_GID", "65534", 1);
  platform::NamedMutex held;
  const auto outcome = HoldSingleInstanceLock(held, 0, 2000);
  ::unsetenv("SUDO_UID");
  ::unsetenv("SUDO_GID");
  ASSERT_EQ(outcome, platform::NamedMutex::Outcome::kCreated);
  EXPECT_EQ(RunInstaller({"--mode", "2"}), InstallResult::kAnotherInstallerRunning);
  EXPECT_NE(Log().find("result 101"), std::string::npos) << Log();
  struct stat st {};
  ASSERT_EQ(::stat(platform::MachineRuntimeDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 022, 0u);
}

// Another user who made the temporary folder first: the run stops before it asks for or
// downloads anything, and says why on its error stream.
TEST_F(Boot, ATemporaryFolderOfAnotherUserStopsTheRunAtOnce) {
  // The planted folders belong to user 65534. The installer is started through sh so that its
  // error stream goes to a file. It must exit with kTempFolderRefused, name the folder, and write
  // no log there.
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's folder needs root";
  const fs::path planted = sb_.root() / "tmp/Marovin";
  fs::create_directories(planted / "Kelvane");
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((planted / "Kelvane").c_str(), 65534, 65534), 0);
  const fs::path err = sb_.root() / "stderr.txt";
  platform::StartOptions o;
  o.wait = true;
  o.timeout = std::chrono::seconds(60);
  const std::string command = (kBin / "KelvaneInstaller.exe").string() +
                              " --mode 2 --install-action 0 --disable-self-update 1 2>" + err.string();
  auto r = platform::StartProcess("/bin/sh", {"-c", command}, o);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(InstallResult{r.exit_code.value_or(-1)}, InstallResult::kTempFolderRefused);
  const std::string text = ReadFile(err);
  EXPECT_NE(text.find("cannot use the temporary folder"), std::string::npos) << text;
  EXPECT_NE(text.find(planted.string()), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(planted / "Kelvane/kelvane_install.log"));
}

// The held lock is for action 1 on channel 5. A downloader run for channel 6 must not report 101,
// and one for channel 5 must.
TEST_F(Boot, InstallerDownloadersOfDifferentChannelsRunSideBySide) {
  platform::NamedMutex held;
  ASSERT_EQ(HoldSingleInstanceLock(held, 1, 5), platform::NamedMutex::Outcome::kCreated);
  // The exit code is ignored: this run only has to get past the lock.
  RunInstaller({"--mode", "2", "--install-action", "1", "--force-channel", "6"});  // runs (and finds no service)
  EXPECT_EQ(Log().find("result 101"), std::string::npos);
  EXPECT_EQ(RunInstaller({"--mode", "2", "--install-action", "1", "--force-channel", "5"}),
            InstallResult::kAnotherInstallerRunning);
  EXPECT_NE(Log().find("result 101"), std::string::npos);
}

// The registry versions and the two application files make the product look installed. The run
// then succeeds although the single-instance lock is held, and it sets no channel id.
TEST_F(Boot, InstalledProductSkipsTheSingleInstanceRule) {
  ASSERT_TRUE(base::reg::WriteString(base::reg::kHKLM, "SOFTWARE\\Marovin\\Kelvane\\Kelvane", "Version", "2.0.0.1").ok());
  ASSERT_TRUE(base::reg::WriteString(base::reg::kHKLM, "SOFTWARE\\Marovin\\Kelvane", "Version", "2.0.0.100").ok());
  ASSERT_TRUE(base::reg::WriteString(base::reg::kHKLM, "SOFTWARE\\Marovin\\Kelvane", "InstallComplete", "2.0.0.100").ok());
  fs::path dir = sb_.root() / "opt/Marovin/Kelvane/Application/2.0.0.1";
  testing_support::WriteFile(dir / "KelvaneStore.exe", "x");
  testing_support::WriteFile(dir / "Kelvane.exe", "x");
  platform::NamedMutex held;
  ASSERT_EQ(HoldSingleInstanceLock(held, 0, 2000), platform::NamedMutex::Outcome::kCreated);
  EXPECT_EQ(RunInstaller({"--mode", "2"}), InstallResult::kSuccess);
  EXPECT_EQ(Log().find("result 101"), std::string::npos);
  EXPECT_NE(Log().find("front end: InstallSilent"), std::string::npos);
  // An installed product keeps its channel: nothing is written over it.
  EXPECT_EQ(Log().find("set channel id"), std::string::npos);
}

// The current-user value is written first so the test can show that it survives the damage to the
// machine store. The side files named with -wal and -shm are removed, so only the overwritten file
// remains: 8192 copies of one byte, which is not a valid store.
TEST_F(Boot, DamagedMachineHiveIsLoggedAndTheRunGoesOn) {
  ASSERT_TRUE(base::reg::WriteString(base::reg::kHKCU, "SOFTWARE\\Other", "Keep", "me").ok());
  const fs::path hive = platform::reg::HiveFile(platform::Hive::kLocalMachine);
  fs::remove(fs::path(hive.string() + "-wal"));
  fs::remove(fs::path(hive.string() + "-shm"));
  testing_support::WriteFile(hive, std::string(8192, '\x5a'));
  EXPECT_EQ(RunInstaller({"--mode", "2", "--force-channel", "31"}), InstallResult::kSuccess);
  std::string log = Log();
  EXPECT_NE(log.find("registry store"), std::string::npos) << log;
  EXPECT_NE(log.find("front end: InstallSilent"), std::string::npos) << log;
  EXPECT_EQ(base::reg::ReadString(base::reg::kHKCU, "SOFTWARE\\Other", "Keep"), "me");
}

// The environment without a display for the life of the object (the test run's Xvfb
// display is put back afterwards).
class NoDisplay {
 public:
  // Only variables that were set are saved, so the destructor restores those and leaves the others
  // unset.
  NoDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
  }
  ~NoDisplay() {
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The log can hold earlier runs, so rfind locates this run's "front end: " and the error message
// is searched only after it. 11 is the length of "front end: ". A silent --mode 2 run succeeds
// without a display; --install-ui 1 alone selects SdkWindow, and an unknown mode selects
// InstallWindow. Both windowed runs exit 106.
TEST_F(Boot, SelectsTheFrontEndAndAWindowedRunWithoutADisplayFails) {
  NoDisplay no_display;
  struct Case {
    std::vector<std::string> args;
    const char* front_end;
    int exit_code;
  } cases[] = {
      {{"--mode", "2", "--install-ui", "1"}, "InstallSilent", 0},  // a silent run never needs a display
      {{"--install-ui", "1"}, "SdkWindow", 106},  // kNoDisplay
      {{"--mode", "x"}, "InstallWindow", 106},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.front_end);
    EXPECT_EQ(static_cast<int>(RunInstaller(c.args)), c.exit_code);
    std::string log = Log();
    auto last = log.rfind("front end: ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(log.substr(last + 11, std::string(c.front_end).size()), c.front_end);
    EXPECT_EQ(log.find("cannot open its window: neither DISPLAY nor WAYLAND_DISPLAY is set", last) != std::string::npos,
              c.exit_code != 0);
  }
  // The user is told on the terminal too.
  auto out = platform::RunAndCapture({"/bin/sh", "-c", "\"$0\" --install-action 3 --disable-self-update 1 2>&1",
                                      (kBin / "KelvaneInstaller.exe").string()},
                                     std::chrono::seconds(60));
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("the windowed installer (InstallWindow) cannot open its window: neither DISPLAY nor "
                      "WAYLAND_DISPLAY is set"),
            std::string::npos)
      << *out;
}

// Only a number equal to the run's channel, 2000, stops it. A string "2000", a negative value, a
// missing key and null do not.
TEST(TakeOverQuery, StopsOnlyTheDownloaderOfTheNamedChannel) {
  struct Case {
    const char* data;
    bool stops;
  } cases[] = {
      {R"({"channel_id":2000})", true},
      {R"({"channel_id":2001})", false},
      {R"({})", false},  // no channel: not meant for this run
      {R"(null)", false},
      {R"({"channel_id":"2000"})", false},
      {R"({"channel_id":-2000})", false},
  };
  for (auto& c : cases)
    EXPECT_EQ(installer::TakeOverQueryStopsRun(nlohmann::json::parse(c.data), 2000), c.stops) << c.data;
}

// A run without administrator rights outside a sandbox root, as an ordinary user starts
// it: no lock, no "another installer", but the sudo hint and a failing exit code; or, with a
// display and pkexec, the same program again through pkexec with the same arguments.
class NoRights : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kv-norights-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    // Full permissions let user 65534, when the tests run as root, write into the folder.
    fs::permissions(dir_, fs::perms::all);  // the unprivileged run writes its record here
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the installer with only `env` as its environment, as "nobody" when the tests run as
  // root; the output (standard output and error) and the exit code.
  std::pair<std::string, int> RunUnprivileged(const std::vector<std::string>& env, const std::vector<std::string>& args) {
    std::string line;
    auto quote = [](const std::string& s) { return "'" + s + "'"; };
    // As root, setpriv drops to user and group 65534 with no extra groups. env -i then clears the
    // environment, so the installer sees only the entries of env.
    if (::geteuid() == 0) line += "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    line += "env -i";
    // Each value is put in single quotes, so "com.example.two words" stays one argument.
    for (const auto& e : env) line += " " + quote(e);
    line += " " + quote((kBin / "KelvaneInstaller.exe").string());
    for (const auto& a : args) line += " " + quote(a);
    // The exit status is echoed after the merged output. The last "exit=" splits the status from
    // the output, and a missing marker gives -1.
    line += " 2>&1; echo \"exit=$?\"";
    std::string out = platform::RunAndCapture({"/bin/sh", "-c", line}, std::chrono::seconds(30)).value_or("");
    size_t at = out.rfind("exit=");
    if (at == std::string::npos) return {out, -1};
    return {out.substr(0, at), std::stoi(out.substr(at + 5))};
  }

  fs::path dir_;
};

// The pkexec stub only creates the "called" file. Without a display the installer must not start
// it, must print the sudo hint and must exit with kNeedsRights.
TEST_F(NoRights, WithoutADisplayItSaysRunItWithSudoAndFails) {
  // pkexec is there, but there is no display to ask for the password on.
  testing_support::WriteFile(dir_ / "bin/pkexec", "#!/bin/sh\necho called > '" + (dir_ / "called").string() + "'\n");
  // The stub and its folder must be readable and executable by user 65534.
  fs::permissions(dir_ / "bin/pkexec", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir_ / "bin", fs::perms::all);
  auto [out, code] = RunUnprivileged({"PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin", "HOME=" + dir_.string()},
                                     {"--mode", "2"});
  EXPECT_EQ(InstallResult{code}, InstallResult::kNeedsRights) << out;
  EXPECT_NE(out.find("run it with sudo"), std::string::npos) << out;
  EXPECT_EQ(out.find("another installer"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir_ / "called"));
}

TEST_F(NoRights, WithADisplayItRunsItselfThroughPkexecWithTheSameArguments) {
  const fs::path record = dir_ / "pkexec-args";
  // This stub writes each argument it receives on its own line, then exits 7.
  testing_support::WriteFile(dir_ / "bin/pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\nexit 7\n");
  fs::permissions(dir_ / "bin/pkexec", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir_ / "bin", fs::perms::all);
  auto [out, code] = RunUnprivileged(
      {"PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin", "HOME=" + dir_.string(), "DISPLAY=:42"},
      {"--mode", "1", "--app-id", "com.example.two words"});
  // The record shows the installer path first, then --desktop-display with the DISPLAY value, then
  // the original arguments, with the value containing a blank kept as one line.
  EXPECT_EQ(code, 7) << out;  // pkexec's exit code is the run's
  // pkexec authorizes the installer itself; the display travels as its own options.
  EXPECT_EQ(ReadFile(record), (kBin / "KelvaneInstaller.exe").string() +
                                  "\n--desktop-display\n:42\n--mode\n1\n--app-id\ncom.example.two words\n");
}

// The display options as the elevated run takes them back: only well-formed values, and an
// XAUTHORITY only when it is the person's own file.
TEST(PassedDisplay, OnlyWellFormedValuesAreTakenBack) {
  const fs::path persons = "/home/p/.Xauthority";
  // Only this path passes as the person's own file.
  auto persons_file = [&](const fs::path& p) { return p == persons; };
  using Vars = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::vector<std::string> args;
    Vars want;
  } cases[] = {
      {{"--desktop-display", ":0", "--mode", "1"}, {{"DISPLAY", ":0"}}},
      {{"--desktop-display", "localhost:10.0"}, {{"DISPLAY", "localhost:10.0"}}},
      {{"--desktop-display", ":0;rm -rf /"}, {}},
      {{"--desktop-display", "host:"}, {}},
      {{"--desktop-display", "0"}, {}},
      {{"--desktop-display"}, {}},  // no value
      {{"--desktop-wayland-display", "wayland-0"}, {{"WAYLAND_DISPLAY", "/run/user/1000/wayland-0"}}},
      {{"--desktop-wayland-display", "../../root/sock"}, {}},
      {{"--desktop-wayland-display", "/tmp/sock"}, {}},
      {{"--desktop-xauthority", persons.string()}, {{"XAUTHORITY", persons.string()}}},
      {{"--desktop-xauthority", "/root/.Xauthority"}, {}},
      {{"--desktop-xauthority", "home/p/.Xauthority"}, {}},
  };
  // DISPLAY needs a display number after the colon. A socket name without slashes becomes a path
  // under /run/user/ followed by the uid argument, 1000 here, and names containing slashes are
  // refused. XAUTHORITY is accepted only when the predicate passes, and an option without a value
  // gives nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(installer::PassedDisplayVariables(c.args, 1000, persons_file), c.want);
  }
}

// What RunWithoutRights hands pkexec, the round trip with PassedDisplayVariables included.
TEST(PassedDisplay, PkexecArgumentsCarryTheDisplayToTheElevatedRun) {
  installer::ElevationEnvironment env;
  env.executable = "/opt/x/KelvaneInstaller.exe";
  env.display = ":5";
  env.display_variables = {{"DISPLAY", ":5"}, {"XAUTHORITY", "/home/p/.Xauthority"}};
  // The executable comes first, then --desktop-display from env.display and --desktop-xauthority
  // from the XAUTHORITY entry, then the original arguments.
  const std::vector<std::string> args = installer::PkexecArguments({"--mode", "2"}, env);
  EXPECT_EQ(args, (std::vector<std::string>{"/opt/x/KelvaneInstaller.exe", "--desktop-display", ":5", "--desktop-xauthority",
                                            "/home/p/.Xauthority", "--mode", "2"}));
  // Everything after the executable is passed back through PassedDisplayVariables, which must
  // recover the same DISPLAY and XAUTHORITY.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  EXPECT_EQ(installer::PassedDisplayVariables(rest, 1000, [](const fs::path&) { return true; }),
            (std::vector<std::pair<std::string, std::string>>{{"DISPLAY", ":5"}, {"XAUTHORITY", "/home/p/.Xauthority"}}));
}

}  // namespace
