// Desktop notifications against a notification-service stand-in on a private D-Bus session
// bus. Each case runs in a child process: the toast set-up happens once per process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "diagnosis/diagnosis_fixture.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

bool WaitForFile(const fs::path& p, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Sends SIGTERM, waits for the child to exit, then sets pid to -1 so a second call returns at
// once, as when the destructor runs after an earlier stop. A pid of zero or below, as left by a
// failed start, is skipped, so kill never receives 0 or -1, which would signal a process group or
// every process.
void Stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

// A private session bus (its own dbus-daemon, no service activation) and, on request, the
// notification-service stand-in on it.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                        "<busconfig><type>session</type><listen>unix:path="
                                     << (dir_ / "bus").string()
                                     << "</listen><auth>EXTERNAL</auth>"
                                        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    platform::StartOptions o;
    o.quiet = true;
    // With --nofork the started child is the daemon itself, so Stop can signal it and reap it.
    auto r = platform::StartProcess("/usr/bin/dbus-daemon", {"--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"}, o);
    daemon_ = r.started ? r.pid : -1;
    // Readiness means only that the socket file appeared within WaitForFile's default 10 s. It is
    // false both when the daemon failed to start and when it never listened.
    ready_ = WaitForFile(dir_ / "bus");
  }
  ~PrivateBus() {
    Stop(server_);
    Stop(daemon_);
  }
  bool ready() const { return ready_; }
  std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }
  fs::path record() const { return dir_ / "calls.jsonl"; }

  bool StartServer(std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), {record().string(), (dir_ / "server.ready").string()});
    platform::StartOptions o;
    o.quiet = true;
    diagtest::ScopedEnv env;
    env.Set("DBUS_SESSION_BUS_ADDRESS", address());
    auto r = platform::StartProcess(KELVANE_NOTIFICATION_SERVER, flags, o);
    server_ = r.started ? r.pid : -1;
    return r.started && WaitForFile(dir_ / "server.ready");
  }
  std::vector<json> Calls(const std::string& method) const {
    std::vector<json> out;
    std::ifstream in(record());
    for (std::string l; std::getline(in, l);) {
      // Parsing without exceptions turns a partial or garbled line into a discarded value, which
      // fails is_object and is skipped. A record file that does not exist yields an empty list.
      json j = json::parse(l, nullptr, false);
      if (j.is_object() && j["method"] == method) out.push_back(j);
    }
    return out;
  }

 private:
  fs::path dir_;
  pid_t daemon_ = -1;
  pid_t server_ = -1;
  bool ready_ = false;
};

// Runs the toast probe with `count` toasts on `bus_address` (none at all when empty); returns
// its log.
std::string RunToasts(const fs::path& dir, const std::string& bus_address, int count) {
  diagtest::ScopedEnv env;
  if (bus_address.empty()) env.Set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  else env.Set("DBUS_SESSION_BUS_ADDRESS", bus_address);
  platform::StartOptions o;
  o.wait = true;
  o.quiet = true;
  o.timeout = 60s;
  fs::path log_dir = dir / "log";
  fs::create_directories(log_dir);
  // The probe runs to completion with a 60 s cap. The log is returned even when the exit-code
  // check fails, so callers can print it.
  auto r = platform::StartProcess(KELVANE_PROBES, {"toast", log_dir.string(), std::to_string(count)}, o);
  EXPECT_EQ(r.exit_code, 0);
  return testing_support::ReadFile(log_dir / "kelvane_install.log");
}

class Toast : public ::testing::Test {
 protected:
  kvtest::TempDir dir_;
};

TEST_F(Toast, TwoToastsTwoNotificationsOneSetUp) {
  // The set-up's question to the service (its server information) is asked as often by a
  // process that shows one toast as by one that shows two (libnotify asks once more itself).
  size_t info_calls_of_one_toast = 0;
  {
    PrivateBus bus(dir_.path() / "one");
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.StartServer());
    RunToasts(dir_.path() / "one", bus.address(), 1);
    ASSERT_EQ(bus.Calls("Notify").size(), 1u);
    info_calls_of_one_toast = bus.Calls("GetServerInformation").size();
    EXPECT_GE(info_calls_of_one_toast, 1u);
  }
  PrivateBus bus(dir_.path() / "bus");
  ASSERT_TRUE(bus.ready());
  ASSERT_TRUE(bus.StartServer());
  std::string log = RunToasts(dir_.path(), bus.address(), 2);
  auto notes = bus.Calls("Notify");
  ASSERT_EQ(notes.size(), 2u) << log;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(notes[i]["app_name"], "MarovinZebmart安装器");
    EXPECT_EQ(notes[i]["summary"], "title " + std::to_string(i + 1));
    EXPECT_EQ(notes[i]["body"], "text " + std::to_string(i + 1));
    EXPECT_EQ(notes[i]["expire_timeout"], 25000);
  }
  // Equal counts show the set-up ran once per process, because a second set-up for the second
  // toast would add at least one more query.
  EXPECT_EQ(bus.Calls("GetServerInformation").size(), info_calls_of_one_toast);
  EXPECT_EQ(log.find("toast initialize fail"), std::string::npos) << log;
}

TEST_F(Toast, FailedSetUpIsRememberedAndEveryCallLogsIt) {
  struct Case {
    const char* what;
    bool daemon;
    std::vector<std::string> server;  // flags; empty with start_server false: no service
    bool start_server;
    size_t info_calls;
  } cases[] = {
      {"no session bus", false, {}, false, 0},
      {"no service on the bus", true, {}, false, 0},
      {"service refuses its information", true, {"--refuse-info"}, true, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path dir = dir_.path() / std::to_string(++n);
    std::unique_ptr<PrivateBus> bus;
    // Without a daemon, this address names a socket that is never created, so the probe's
    // connection to it fails.
    std::string address = "unix:path=" + (dir / "no-bus").string();
    if (c.daemon) {
      bus = std::make_unique<PrivateBus>(dir / "bus");
      ASSERT_TRUE(bus->ready());
      if (c.start_server) {
        ASSERT_TRUE(bus->StartServer(c.server));
      }
      address = bus->address();
    }
    std::string log = RunToasts(dir, address, 2);
    EXPECT_EQ(diagtest::Count(log, "toast initialize fail"), 2u) << log;
    if (bus) {
      // In the refusing case, one query arrives for two toasts, so the second call does not retry
      // the failed set-up.
      EXPECT_EQ(bus->Calls("GetServerInformation").size(), c.info_calls);
      EXPECT_TRUE(bus->Calls("Notify").empty());
    }
  }
}

// A slow service holds up the sending task only: the calls return at once, the toasts still
// arrive in order, and the log names the bus and the service's answers.
TEST_F(Toast, SlowServiceDoesNotHoldTheCaller) {
  PrivateBus bus(dir_.path() / "bus");
  ASSERT_TRUE(bus.ready());
  ASSERT_TRUE(bus.StartServer({"--slow-notify", "1500"}));
  std::string log = RunToasts(dir_.path(), bus.address(), 2);
  auto notes = bus.Calls("Notify");
  ASSERT_EQ(notes.size(), 2u) << log;
  EXPECT_EQ(notes[0]["summary"], "title 1");
  EXPECT_EQ(notes[1]["summary"], "title 2");
  const auto at = log.find("the toasts were asked for in ");
  ASSERT_NE(at, std::string::npos) << log;
  // 29 is the length of the phrase searched for, so stoi starts at the number right after it and
  // stops at the first non-digit.
  EXPECT_LT(std::stoi(log.substr(at + 29)), 500) << log;
  EXPECT_NE(log.find("bus " + bus.address() + " (from DBUS_SESSION_BUS_ADDRESS); server information: ('kelvane-test', "
                     "'Kelvane', '1.0', '1.2')"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("toast shown on " + bus.address() + " (from DBUS_SESSION_BUS_ADDRESS): (uint32 2,)"), std::string::npos)
      << log;
}

// With no bus named and none in the runtime folder, nothing is sent and no bus is started
// for the process, although a display is there through which a D-Bus client would
// autolaunch one.
TEST_F(Toast, NoBusStartsNone) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "needs Xvfb";
  // The search starts at 150 plus the pid modulo 50, so parallel test processes tend to pick
  // different displays (pid 1234 gives 150 + 34 = 184). It then moves past any number whose X lock
  // file or socket already exists.
  int n = 150 + getpid() % 50;
  while (fs::exists("/tmp/.X" + std::to_string(n) + "-lock") || fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) ++n;
  const std::string display = ":" + std::to_string(n);
  platform::StartOptions quiet;
  quiet.quiet = true;
  pid_t xvfb = platform::StartProcess("/usr/bin/Xvfb", {display, "-nolisten", "tcp", "-screen", "0", "320x200x24"}, quiet).pid;
  ASSERT_GT(xvfb, 0);
  // The display's socket appearing is taken as Xvfb being ready to accept clients.
  ASSERT_TRUE(WaitForFile("/tmp/.X11-unix/X" + std::to_string(n)));

  const fs::path runtime = dir_.path() / "runtime";
  fs::create_directories(runtime);
  const std::string mark = "KELVANE_TOAST_MARK=" + std::to_string(getpid());
  diagtest::ScopedEnv env;
  // An empty private runtime folder holds no bus socket for the probe to find.
  env.Set("XDG_RUNTIME_DIR", runtime.string());
  env.Set("DISPLAY", display);
  env.Set("XAUTHORITY", std::nullopt);
  // Every process the probe starts inherits this variable carrying the test's pid, which is how
  // the /proc scan below recognises them.
  env.Set("KELVANE_TOAST_MARK", std::to_string(getpid()));
  std::string log = RunToasts(dir_.path(), "", 1);
  EXPECT_EQ(diagtest::Count(log, "toast initialize fail"), 1u) << log;
  EXPECT_NE(log.find("no session bus"), std::string::npos) << log;
  // No process carries the probe's environment on: a started bus would.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Environment entries are NUL-separated, so matching the trailing NUL keeps a longer value
    // from counting: with pid 12, an entry for 123 does not match. A process that has exited reads
    // as empty and is passed over.
    if (environ.find(mark + '\0') == std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Only processes whose command name starts with "dbus" count as a started bus. They are sent
    // SIGTERM so an autolaunched daemon does not outlive the test.
    if (name.rfind("dbus", 0) == 0) {
      kill(std::stoi(entry.path().filename().string()), SIGTERM);
      ADD_FAILURE() << "a bus was started: " << name;
    }
  }
  Stop(xvfb);
}

TEST_F(Toast, RefusedNotificationIsLogged) {
  PrivateBus bus(dir_.path() / "bus");
  ASSERT_TRUE(bus.ready());
  ASSERT_TRUE(bus.StartServer({"--refuse-notify"}));
  std::string log = RunToasts(dir_.path(), bus.address(), 1);
  EXPECT_EQ(diagtest::Count(log, "showToast fail"), 1u) << log;
}

// The install task shows its tip when the run asks for it (and only then); the run itself
// fails early here, with no service to answer.
TEST_F(Toast, InstallRunShowsTheDownloadTip) {
  for (bool tips : {true, false}) {
    SCOPED_TRACE(tips);
    // Each pass has its own folder and bus, so the Notify record of one pass cannot show up in the
    // other.
    fs::path dir = dir_.path() / (tips ? "tips" : "no-tips");
    PrivateBus bus(dir / "bus");
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.StartServer());
    testing_support::ScopedSandbox sb;
    diagtest::ScopedEnv env;
    env.Set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    const std::string key = "HKLM\\SOFTWARE\\Marovin\\KelvaneInstaller";
    platform::StartOptions o;
    o.wait = true;
    o.quiet = true;
    o.timeout = 120s;
    const fs::path reg = fs::path(KELVANE_INSTALLER).parent_path() / "kelvane-reg";
    // Each setting is written through the registry tool beside the installer binary, and every
    // write must exit 0. The service URLs point at a local port, and a zero retry pause keeps the
    // failing update attempts short.
    for (auto [name, type, value] : {std::tuple{"ServiceBaseUrl", "REG_SZ", "https://127.0.0.1:9"},
                                     std::tuple{"ServiceTestBaseUrl", "REG_SZ", "https://127.0.0.1:9/test"},
                                     std::tuple{"UpdateRetryPauseMs", "REG_QWORD", "0"},
                                     std::tuple{"AnalyticsPort", "REG_QWORD", "9"}})
      ASSERT_EQ(platform::StartProcess(reg, {"add", key, "/v", name, "/t", type, "/d", value, "/f"}, o).exit_code, 0);
    auto r = platform::StartProcess(KELVANE_INSTALLER, {"--mode", "2", "--disable-self-update", "1", "--show-install-tips", tips ? "1" : "0"}, o);
    // A failing run is expected. When tips are asked for, the tip must still have been sent before
    // the run failed.
    EXPECT_EQ(r.exit_code, 1);
    auto notes = bus.Calls("Notify");
    if (!tips) {
      EXPECT_TRUE(notes.empty());
      continue;
    }
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["app_name"], "MarovinZebmart安装器");
    EXPECT_EQ(notes[0]["summary"], "MarovinZebmart开始下载");
    EXPECT_EQ(notes[0]["body"], "MarovinZebmart将为您在电脑上启动手机软件，请稍候");
  }
}

}  // namespace
