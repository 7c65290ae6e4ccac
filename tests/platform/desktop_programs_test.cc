// The desktop's programs started for the person at the screen: the folder chooser (portal,
// zenity, the sandbox answer) and opening a page with xdg-open. Fake zenity and xdg-open
// scripts on PATH record who ran them, with which arguments, environment and descriptors;
// a private session bus carries a portal stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/scoped_env.h"
#include "common/scoped_sandbox.h"
#include "platform/clipboard.h"
#include "platform/folder_chooser.h"
#include "platform/process.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::WriteFile;

// Tests below expect programs run for this uid to see USER=nobody and HOME=/nonexistent.
constexpr uid_t kDesktopUser = 65534;  // nobody: a user that is not root


// Polls every 20 ms until the file exists and gives false once the timeout has passed; needed for
// programs started without waiting, whose records appear after the call has returned.
bool WaitForFile(const fs::path& p, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Splits on newlines; a final newline adds no empty element, so "a\nb\n" gives two lines and ""
// gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Matches whole lines only, so DISPLAY=:42 is not found in a line reading DISPLAY=:420.
bool HasLine(const std::string& text, const std::string& line) {
  auto lines = Lines(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class DesktopPrograms : public ::testing::Test {
 protected:
  // Puts the fake programs ahead of the installed ones and points the session bus at nothing, so
  // each test starts with zenity as the only chooser that can answer.
  void SetUp() override {
    // The fake programs run as another user too: they must reach their folders.
    fs::permissions(sandbox_.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(bin_);
    fs::create_directories(rec_);
    // World-writable with the sticky bit: the fakes may run as kDesktopUser and must still create
    // their records here.
    fs::permissions(rec_, fs::perms::all | fs::perms::sticky_bit);
    const char* path = std::getenv("PATH");
    // bin_ comes first so the fakes win over installed programs; /usr/bin:/bin is used when PATH
    // is unset.
    env_.Set("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
    // A socket path that is never created, so no portal answers unless a test sets a real bus.
    env_.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (sandbox_.root() / "no-bus").string());
    // Cleared so the run acts for no other user until ActAsRootForTheDesktopUser sets them.
    env_.Set("SUDO_UID", std::nullopt);
    env_.Set("SUDO_GID", std::nullopt);
    env_.Set("PKEXEC_UID", std::nullopt);
    // The fake zenity records its uid, its arguments one per line, its environment and its open
    // descriptors, then prints zenity.out if present and exits with the code in zenity.exit, or 0
    // when that file is missing.
    Script("zenity",
           "id -u > \"$rec/zenity.uid\"\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$rec/zenity.args\"\n"
           "env > \"$rec/zenity.env\"\n"
           "ls /proc/$$/fd > \"$rec/zenity.fds\"\n"
           "[ -f \"$rec/zenity.out\" ] && cat \"$rec/zenity.out\"\n"
           "exit $(cat \"$rec/zenity.exit\" 2>/dev/null || echo 0)\n");
    // Written to a .tmp and renamed, so once xdg-open.rec exists it is complete, and the .env
    // file, written before the rename, is there too.
    Script("xdg-open",
           "{ id -u; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$rec/xdg-open.tmp\"\n"
           "env > \"$rec/xdg-open.env\"\n"
           "mv \"$rec/xdg-open.tmp\" \"$rec/xdg-open.rec\"\n");
  }

  void Script(const std::string& name, const std::string& body) {
    // rec is set from rec_ inside single quotes, and the script bodies refer to it as $rec.
    WriteFile(bin_ / name, "#!/bin/sh\nrec='" + rec_.string() + "'\n" + body);
    fs::permissions(bin_ / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  }
  // What the fake zenity prints and its exit code for the next run; clears the last run's records.
  void ZenityAnswers(const std::string& out, int exit_code) {
    // Removing the uid record makes ZenityRan report only the next run; the other records go so
    // stale arguments or environment are never read.
    for (const char* f : {"zenity.uid", "zenity.args", "zenity.env", "zenity.fds"}) fs::remove(rec_ / f);
    WriteFile(rec_ / "zenity.out", out);
    WriteFile(rec_ / "zenity.exit", std::to_string(exit_code));
  }
  // The uid record is the first thing the fake zenity writes.
  bool ZenityRan() const { return fs::exists(rec_ / "zenity.uid"); }
  void ActAsRootForTheDesktopUser() {
    // Both ids name kDesktopUser, the person the elevated code must act for.
    env_.Set("SUDO_UID", std::to_string(kDesktopUser));
    env_.Set("SUDO_GID", std::to_string(kDesktopUser));
  }

  testing_support::ScopedSandbox sandbox_;
  ScopedEnv env_;
  fs::path bin_ = sandbox_.root() / "bin";
  fs::path rec_ = sandbox_.root() / "rec";
};

TEST_F(DesktopPrograms, ZenityAnswerIsAFolderOnlyWhenItIsOneAbsoluteLine) {
  struct Case {
    const char* what;
    std::string out;
    int exit_code;
    // Accepted: one absolute line, with a trailing slash dropped and . and .. resolved, so
    // /srv/./a/../Games gives /srv/Games; anything else, or a non-zero exit, gives no folder.
    std::optional<fs::path> expected;
  } cases[] = {
      {"chosen", "/home/ann/Games\n", 0, fs::path("/home/ann/Games")},
      {"spaces and CJK, trailing slash", "/media/数据 盘/\n", 0, fs::path("/media/数据 盘")},
      {"dots are resolved", "/srv/./a/../Games\n", 0, fs::path("/srv/Games")},
      {"cancelled", "", 1, std::nullopt},
      {"two lines", "/tmp/a\n/etc\n", 0, std::nullopt},
      {"line break inside", "/tmp/a\nb", 0, std::nullopt},
      {"control byte", std::string("/tmp/a\x1b[2Jb\n"), 0, std::nullopt},
      {"relative", "games\n", 0, std::nullopt},
      {"empty but ok", "\n", 0, std::nullopt},
      {"no display", "", 255, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZenityAnswers(c.out, c.exit_code);
    // No portal answers, so zenity is asked in every case, the refused ones included; only its
    // printed text and exit code decide the result.
    EXPECT_EQ(platform::SystemFolderChooser().Choose({}), c.expected);
    EXPECT_TRUE(ZenityRan());
  }
}

TEST_F(DesktopPrograms, ZenityIsAskedForAFolderWithTheRequest) {
  ZenityAnswers("/opt/x\n", 0);
  platform::FolderChooserRequest request;
  request.title = "选择安装位置";
  request.parent_x11_window = 1234;
  request.start_folder = "/opt/start";
  // start_folder reaches zenity with a trailing slash added, and the window id is passed as
  // --attach.
  ASSERT_EQ(platform::SystemFolderChooser().Choose(request), fs::path("/opt/x"));
  EXPECT_EQ(Lines(ReadFile(rec_ / "zenity.args")),
            (std::vector<std::string>{"--file-selection", "--directory", "--modal", "--title=选择安装位置",
                                      "--filename=/opt/start/", "--attach=1234"}));
  ZenityAnswers("/opt/x\n", 0);
  ASSERT_EQ(platform::SystemFolderChooser().Choose({}), fs::path("/opt/x"));
  // An empty request adds no title, filename or attach option.
  EXPECT_EQ(Lines(ReadFile(rec_ / "zenity.args")),
            (std::vector<std::string>{"--file-selection", "--directory", "--modal"}));
}

TEST_F(DesktopPrograms, NoChooserAtAllIsNoFolder) {
  EXPECT_TRUE(platform::SystemFolderChooserAvailable()) << "zenity is there";
  fs::remove(bin_ / "zenity");
  // PATH is cut to bin_ alone, so no installed zenity is found either.
  env_.Set("PATH", bin_.string());
  // No session bus either, so the portal is out of reach.
  env_.Set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env_.Set("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_FALSE(platform::SystemFolderChooserAvailable());
  EXPECT_EQ(platform::SystemFolderChooser().Choose({}), std::nullopt);
  // A test's answer waiting in the sandbox is a chooser too.
  WriteFile(platform::SandboxFolderChooserAnswerFile(), "/opt/answer\n");
  EXPECT_TRUE(platform::SystemFolderChooserAvailable());
  EXPECT_EQ(platform::SystemFolderChooser().Choose({}), fs::path("/opt/answer"));
}

TEST_F(DesktopPrograms, ElevatedRunStartsTheProgramsAsTheDesktopUserWithNothingOfRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  ActAsRootForTheDesktopUser();
  env_.Set("KELVANE_ROOT_ONLY_SECRET", "s3cret");
  env_.Set("DISPLAY", ":42");
  // A descriptor of root's that must not reach the user's program.
  int secret = ::open("/etc/shadow", O_RDONLY);
  ASSERT_GE(secret, 0);
  // Duplicated to 200 or above before the original is closed, so only the high number stays open,
  // and that number is the one looked for in zenity.fds.
  int high = ::fcntl(secret, F_DUPFD, 200);
  ::close(secret);
  ASSERT_GE(high, 200);

  ZenityAnswers("/home/ann/Games\n", 0);
  EXPECT_EQ(platform::SystemFolderChooser().Choose({}), fs::path("/home/ann/Games"));
  // id -u ends its output with a newline, hence the added \n.
  EXPECT_EQ(ReadFile(rec_ / "zenity.uid"), std::to_string(kDesktopUser) + "\n");
  const std::string env = ReadFile(rec_ / "zenity.env");
  EXPECT_TRUE(HasLine(env, "DISPLAY=:42")) << env;
  // HOME and USER are the desktop user's, not root's, while DISPLAY is carried over.
  EXPECT_TRUE(HasLine(env, "HOME=/nonexistent")) << env;
  EXPECT_TRUE(HasLine(env, "USER=nobody")) << env;
  // No root-only variable reaches the program.
  EXPECT_EQ(env.find("s3cret"), std::string::npos) << env;
  EXPECT_FALSE(HasLine(ReadFile(rec_ / "zenity.fds"), std::to_string(high)));

  ASSERT_TRUE(platform::OpenWithDesktop("https://kelvane.example/rule/preview/7"));
  // OpenWithDesktop returns before xdg-open has finished, so its record is waited for.
  ASSERT_TRUE(WaitForFile(rec_ / "xdg-open.rec"));
  EXPECT_EQ(Lines(ReadFile(rec_ / "xdg-open.rec")),
            (std::vector<std::string>{std::to_string(kDesktopUser), "https://kelvane.example/rule/preview/7"}));
  const std::string open_env = ReadFile(rec_ / "xdg-open.env");
  EXPECT_TRUE(HasLine(open_env, "DISPLAY=:42")) << open_env;
  EXPECT_EQ(open_env.find("s3cret"), std::string::npos) << open_env;
  ::close(high);
}

// The store and the clipboard's helper are the person's programs too; a session bus that is
// root's own never reaches them.
TEST_F(DesktopPrograms, ElevatedRunHandsTheStoreAndTheClipboardToTheDesktopUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  ActAsRootForTheDesktopUser();
  env_.Set("DISPLAY", ":42");
  env_.Set("WAYLAND_DISPLAY", std::nullopt);
  const fs::path roots_bus = sandbox_.root() / "roots-bus";
  // A real listening socket owned by root, so the bus address points at something that exists and
  // must still be kept from the person's programs.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", roots_bus.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  env_.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + roots_bus.string());
  Script("KelvaneStore.exe",
         "{ id -u; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$rec/store.tmp\"\n"
         "env > \"$rec/store.env\"\n"
         "mv \"$rec/store.tmp\" \"$rec/store.rec\"\n");
  Script("xclip", "id -u > \"$rec/xclip.uid\"\ncat > \"$rec/xclip.txt\"\n");

  // The arguments reach the program unchanged, after the program path.
  platform::StartResult r = platform::StartForDesktopUser(bin_ / "KelvaneStore.exe", {"--from", "1002"});
  ASSERT_TRUE(r.started) << r.error;
  ASSERT_TRUE(WaitForFile(rec_ / "store.rec"));
  EXPECT_EQ(Lines(ReadFile(rec_ / "store.rec")), (std::vector<std::string>{std::to_string(kDesktopUser), "--from", "1002"}));
  const std::string env = ReadFile(rec_ / "store.env");
  EXPECT_TRUE(HasLine(env, "DISPLAY=:42")) << env;
  // Root's bus address is removed entirely, not replaced.
  EXPECT_EQ(env.find("DBUS_SESSION_BUS_ADDRESS"), std::string::npos) << env;

  // The fake xclip saves its uid and whatever arrives on its standard input.
  ASSERT_TRUE(platform::SetClipboardText("Diagnosis Path: x").ok());
  EXPECT_EQ(ReadFile(rec_ / "xclip.uid"), std::to_string(kDesktopUser) + "\n");
  // The text arrives with no newline added.
  EXPECT_EQ(ReadFile(rec_ / "xclip.txt"), "Diagnosis Path: x");

  // A program that is not there is a failed start, not a silent one.
  EXPECT_FALSE(platform::StartForDesktopUser(bin_ / "missing.exe", {}).started);
  ::close(listener);
}

TEST_F(DesktopPrograms, OpenWithDesktopStartsXdgOpenWithoutWaiting) {
  ASSERT_TRUE(platform::OpenWithDesktop("https://kelvane.example/document/preview/9"));
  ASSERT_TRUE(WaitForFile(rec_ / "xdg-open.rec"));
  // Not elevated, so xdg-open runs as this process's own effective uid.
  EXPECT_EQ(Lines(ReadFile(rec_ / "xdg-open.rec")),
            (std::vector<std::string>{std::to_string(::geteuid()), "https://kelvane.example/document/preview/9"}));
  // Not a URL but an option of xdg-open's.
  EXPECT_FALSE(platform::OpenWithDesktop("--help"));
  fs::remove(bin_ / "xdg-open");
  env_.Set("PATH", bin_.string());
  // With no xdg-open on PATH the call reports failure.
  EXPECT_FALSE(platform::OpenWithDesktop("https://kelvane.example/"));
}

TEST_F(DesktopPrograms, SandboxAnswerIsUsedOnceInPlaceOfThePerson) {
  const fs::path answer = platform::SandboxFolderChooserAnswerFile();
  // The answer file lives directly in the sandbox root.
  ASSERT_EQ(answer.parent_path(), sandbox_.root());
  struct Case {
    const char* what;
    std::string text;
    std::optional<fs::path> expected;
  } cases[] = {
      {"chosen", "/srv/games\n", fs::path("/srv/games")},
      {"no final newline", "/srv/games", fs::path("/srv/games")},
      {"cancelled", "", std::nullopt},
      {"two lines", "/srv/a\n/srv/b\n", std::nullopt},
      {"relative", "srv/games\n", std::nullopt},
  };
  // zenity is primed with its own answer, so ZenityRan staying false shows that the answer file
  // alone decided each case.
  ZenityAnswers("/from/zenity\n", 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(answer, c.text);
    EXPECT_EQ(platform::SystemFolderChooser().Choose({}), c.expected);
    // The file is removed after every read, even after a refused or empty answer.
    EXPECT_FALSE(fs::exists(answer));
    EXPECT_FALSE(ZenityRan());
  }
  // A link planted in place of the answer is not followed: the real chooser asks.
  fs::create_symlink("/etc/hostname", answer);
  EXPECT_EQ(platform::SystemFolderChooser().Choose({}), fs::path("/from/zenity"));
  EXPECT_TRUE(ZenityRan());
}

TEST(FolderChooserOutsideASandbox, HasNoAnswerFile) {
  ScopedEnv env;
  // With KELVANE_ROOT unset there is no sandbox, so the answer path is empty.
  env.Set("KELVANE_ROOT", std::nullopt);
  EXPECT_TRUE(platform::SandboxFolderChooserAnswerFile().empty());
}

#ifdef KELVANE_FAKE_PORTAL
// A private session bus (its own dbus-daemon) with the portal stand-in on request; both run as
// `owner` when one is given (a person's bus, made by root for the test), else as this process.
class PrivateBus {
 public:
  // With an owner, the folder is handed to that user so the daemon, running as them, can create
  // its socket there.
  explicit PrivateBus(const fs::path& dir, std::optional<uid_t> owner = std::nullopt) : dir_(dir), owner_(owner) {
    fs::create_directories(dir_);
    if (owner_) ::chown(dir_.c_str(), *owner_, *owner_);
    // A session bus on the socket dir_/bus with EXTERNAL authentication; the policy allows sending
    // to, owning and eavesdropping on any name.
    std::ofstream(dir_ / "bus.conf") << "<busconfig><type>session</type><listen>unix:path=" << (dir_ / "bus").string()
                                     << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                        "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                        "<allow own=\"*\"/></policy></busconfig>\n";
    // --nofork keeps the returned pid the daemon's own, so the destructor can stop it.
    auto r = Start("/usr/bin/dbus-daemon", {"--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"});
    daemon_ = r.started ? r.pid : -1;
    // Ready only once the socket file exists, within WaitForFile's ten seconds.
    ready_ = r.started && WaitForFile(dir_ / "bus");
  }
  ~PrivateBus() {
    // The portal is stopped before the daemon; a pid of -1, from a failed start or a portal never
    // started, is skipped.
    for (pid_t pid : {portal_, daemon_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }
  fs::path answer() const { return dir_ / "portal.answer"; }
  // On the bus of DBUS_SESSION_BUS_ADDRESS.
  bool StartPortal() {
    auto r = Start(KELVANE_FAKE_PORTAL, {calls().string(), (dir_ / "portal.ready").string(), answer().string()});
    portal_ = r.started ? r.pid : -1;
    return r.started && WaitForFile(dir_ / "portal.ready");
  }
  std::vector<nlohmann::json> Calls() const {
    std::vector<nlohmann::json> out;
    // One JSON object per line of portal.calls; a malformed line throws.
    for (const std::string& l : Lines(ReadFile(calls()))) out.push_back(nlohmann::json::parse(l));
    return out;
  }

 private:
  fs::path calls() const { return dir_ / "portal.calls"; }
  platform::StartResult Start(const std::string& program, std::vector<std::string> args) const {
    platform::StartOptions o;
    o.quiet = true;
    if (!owner_) return platform::StartProcess(program, args, o);
    const std::string id = std::to_string(*owner_);
    // Puts setpriv's options in front, so the program and its original arguments run with the
    // owner's real uid and gid and no supplementary groups.
    args.insert(args.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", program});
    return platform::StartProcess("/usr/bin/setpriv", args, o);
  }
  fs::path dir_;
  std::optional<uid_t> owner_;
  pid_t daemon_ = -1, portal_ = -1;
  bool ready_ = false;
};

TEST_F(DesktopPrograms, PortalIsAskedFirstAndZenityOnlyWithoutIt) {
  // Made without an owner, so the bus runs as this process.
  PrivateBus bus(sandbox_.root() / "bus");
  ASSERT_TRUE(bus.ready());
  env_.Set("DBUS_SESSION_BUS_ADDRESS", bus.address());

  // A bus without the portal: zenity answers.
  ZenityAnswers("/from/zenity\n", 0);
  // The bus exists but no portal is on it, so the chooser falls back to zenity.
  EXPECT_EQ(platform::SystemFolderChooser().Choose({}), fs::path("/from/zenity"));
  EXPECT_TRUE(ZenityRan());

  ASSERT_TRUE(bus.StartPortal());
  struct Case {
    const char* what;
    std::string answer;  // response code, then the URI
    std::optional<fs::path> expected;
  } cases[] = {
      {"chosen", "0\nfile:///srv/Game%20Library\n", fs::path("/srv/Game Library")},
      {"cancelled", "1\n\n", std::nullopt},
      {"ended another way", "2\n\n", std::nullopt},
      {"line break in the folder", "0\nfile:///srv/a%0Ab\n", std::nullopt},
  };
  platform::FolderChooserRequest request;
  request.title = "选择";
  // 1234 in hex, which the portal must receive as x11:4d2.
  request.parent_x11_window = 0x4d2;
  request.start_folder = "/opt/start";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZenityAnswers("/from/zenity\n", 0);
    WriteFile(bus.answer(), c.answer);
    EXPECT_EQ(platform::SystemFolderChooser().Choose(request), c.expected);
    // With the portal present zenity is never started, even when the portal reports a cancel or a
    // bad folder.
    EXPECT_FALSE(ZenityRan());
  }
  auto calls = bus.Calls();
  // One recorded portal call per case, so each Choose asked the portal exactly once.
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls[0]["parent"], "x11:4d2");
  EXPECT_EQ(calls[0]["title"], "选择");
  EXPECT_EQ(calls[0]["directory"], true);
  EXPECT_EQ(calls[0]["current_folder"], "/opt/start");
  // The portal sees the caller as this process's effective uid.
  EXPECT_EQ(calls[0]["caller_uid"], ::geteuid());
}

// An elevated run asks the portal on the person's bus, as the person; without a portal
// there, zenity answers, as the person too. Which chooser answered is told.
TEST_F(DesktopPrograms, ElevatedRunAsksThePortalOnThePersonsBusAsThePerson) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  ActAsRootForTheDesktopUser();
  // This bus belongs to kDesktopUser, as a person's own bus would.
  PrivateBus bus(sandbox_.root() / "persons-bus", kDesktopUser);
  ASSERT_TRUE(bus.ready());
  env_.Set("DBUS_SESSION_BUS_ADDRESS", bus.address());

  ZenityAnswers("/from/zenity\n", 0);
  platform::FolderChoice choice = platform::ChooseFolderOnDesktop({});
  EXPECT_EQ(choice.chooser, "zenity");
  EXPECT_EQ(choice.folder, fs::path("/from/zenity"));
  // skipped names the portal among the choosers passed over.
  EXPECT_NE(choice.skipped.find("portal"), std::string::npos) << choice.skipped;
  EXPECT_EQ(ReadFile(rec_ / "zenity.uid"), std::to_string(kDesktopUser) + "\n");

  ASSERT_TRUE(bus.StartPortal());
  struct Case {
    const char* what;
    std::string answer;
    std::optional<fs::path> expected;
  } cases[] = {
      {"chosen", "0\nfile:///srv/Game%20Library\n", fs::path("/srv/Game Library")},
      {"cancelled", "1\n\n", std::nullopt},
  };
  platform::FolderChooserRequest request;
  request.title = "选择安装位置";
  request.parent_x11_window = 77;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZenityAnswers("/from/zenity\n", 0);
    WriteFile(bus.answer(), c.answer);
    choice = platform::ChooseFolderOnDesktop(request);
    // chooser is portal even on a cancel: the portal answered, it just chose nothing.
    EXPECT_EQ(choice.chooser, "portal");
    EXPECT_EQ(choice.folder, c.expected);
    EXPECT_FALSE(ZenityRan());
  }
  auto calls = bus.Calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  // The call reached the portal as the desktop user, not as root.
  EXPECT_EQ(calls[0]["caller_uid"], kDesktopUser);
  EXPECT_EQ(calls[0]["title"], "选择安装位置");
  // 77 is 0x4d in hex.
  EXPECT_EQ(calls[0]["parent"], "x11:4d");

  // A bus that is root's, not the person's, is never asked: zenity answers.
  PrivateBus roots(sandbox_.root() / "roots-bus");
  ASSERT_TRUE(roots.ready());
  env_.Set("DBUS_SESSION_BUS_ADDRESS", roots.address());
  ZenityAnswers("/from/zenity\n", 0);
  choice = platform::ChooseFolderOnDesktop(request);
  EXPECT_EQ(choice.chooser, "zenity");
  // The skip reason says the socket is not the desktop user's.
  EXPECT_NE(choice.skipped.find("not a socket of user"), std::string::npos) << choice.skipped;
  // The person's portal got no further call.
  EXPECT_EQ(bus.Calls().size(), std::size(cases));
}
#endif

}  // namespace
