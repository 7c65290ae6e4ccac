// The installer as a person at a desktop meets it: scripts/desktop-session.sh makes a
// throwaway user with an X server that wants its cookie, a window manager, a session bus and
// a notification daemon, and the person starts the demo installer through sudo from there.
// The run stays in the test's sandbox root: the user's home is made at <root>/home/<user>, the
// place the installer resolves the person's home to in a sandbox, so that nothing outside the
// sandbox but the throwaway account, its runtime folder and its sudoers entry is touched (the
// script removes those). Needs root and the session's packages; skips without them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/installer_run.h"
#include "installer/engine/install_result.h"
#include "installer/services/toast.h"
#include "platform/clipboard.h"
#include "platform/process.h"

namespace {
namespace fs = std::filesystem;
using installer::InstallResult;
using namespace std::chrono_literals;

const fs::path kScript = fs::path(KELVANE_SOURCE_DIR) / "scripts/desktop-session.sh";
constexpr const char* kDesktopName = "Bureau";  // the person's desktop folder, from user-dirs.dirs
constexpr const char* kShortcut = "MarovinZebmart-畅玩手机软件游戏.desktop";

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

struct Ran {
  int code = -1;
  std::string output;
};

// Runs `argv` through /bin/sh, collecting standard output and error and the exit code.
Ran Shell(const std::vector<std::string>& argv, std::chrono::seconds limit = 60s) {
  std::string line;
  for (const auto& a : argv) line += Quote(a) + " ";
  line += "2>&1; echo \"exit=$?\"";
  std::string out = platform::RunAndCapture({"/bin/sh", "-c", line}, limit).value_or("");
  const size_t at = out.rfind("exit=");
  if (at == std::string::npos) return {-1, out};
  return {std::stoi(out.substr(at + 5)), out.substr(0, at)};
}

uid_t ProcessUid(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(l.substr(4)));
  return static_cast<uid_t>(-1);
}

class DesktopSession : public kvtest::InstallerRunTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the desktop session adds a user account: needs root";
    kvtest::InstallerRunTest::SetUp();
    Serve();
    // The person reaches their home inside the sandbox, and the store inside the product folder.
    fs::permissions(sb_.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(sb_.root() / "home");
    fs::permissions(sb_.root() / "home", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
    user_ = "kvd" + std::to_string(::getpid() % 100000) + std::to_string(++sessions_);
    home_ = sb_.root() / "home" / user_;
    state_ = sb_.root() / "session";
    Ran start = Shell({kScript.string(), "start", state_.string(), "--user", user_, "--home", home_.string(),
                       "--desktop-name", kDesktopName});
    if (start.code == 77) GTEST_SKIP() << start.output;
    ASSERT_EQ(start.code, 0) << start.output;
    started_ = true;
    struct stat st {};
    ASSERT_EQ(::stat(home_.c_str(), &st), 0);
    uid_ = st.st_uid;
  }
  void TearDown() override {
    if (started_) {
      Ran stop = Shell({kScript.string(), "stop", state_.string()});
      EXPECT_EQ(stop.code, 0) << stop.output;
    }
    if (::geteuid() == 0) kvtest::InstallerRunTest::TearDown();
  }

  // `argv` as the session's user, in their session.
  Ran AsUser(std::vector<std::string> argv, std::chrono::seconds limit = 60s) {
    argv.insert(argv.begin(), {kScript.string(), "run", state_.string(), "--"});
    return Shell(argv, limit);
  }

  // The demo installer started by the person through sudo (which keeps DISPLAY and
  // XAUTHORITY, and here the sandbox root); meanwhile notes the user of every store stand-in
  // of this sandbox that runs. Returns the installer's exit code.
  int InstallThroughSudo(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"env", "KELVANE_ROOT=" + sb_.root().string(), "sudo", "-n",
                                  (kvtest::BinDir() / "KelvaneInstaller.exe").string(), "--engine-type", "1",
                                  "--disable-self-update", "1", "--app-id", "com.example.demo", "--show-install-tips", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::atomic<bool> done{false};
    std::thread watch([&] {
      auto until = std::chrono::steady_clock::time_point::max();
      while (std::chrono::steady_clock::now() < until) {
        if (done && until == std::chrono::steady_clock::time_point::max()) until = std::chrono::steady_clock::now() + 2s;
        for (pid_t p : platform::FindProcessesByExeName("KelvaneStore.exe")) {
          std::error_code ec;
          fs::path exe = fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
          if (ec || exe.string().rfind(sb_.root().string(), 0) != 0) continue;
          std::lock_guard lk(mu_);
          store_uids_[p] = ProcessUid(p);
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    Ran run = AsUser(argv, 180s);
    done = true;
    watch.join();
    run_output_ = run.output;
    return run.code;
  }

  // The notification daemon's history: what it showed, once closed.
  std::string NotificationHistory() {
    AsUser({"dunstctl", "close-all"});
    std::string history;
    WaitFor([&] {
      history = AsUser({"dunstctl", "history"}).output;
      return history.find(installer::InstallTipTitle()) != std::string::npos;
    }, 5s);
    return history;
  }

  // Every .desktop file under `dir`.
  static std::vector<fs::path> DesktopEntries(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == ".desktop") out.push_back(it->path());
    return out;
  }

  // What the person's home holds that is not theirs.
  std::vector<std::string> NotThePersons() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && (st.st_uid != uid_ || st.st_gid == 0))
        out.push_back(it->path().string() + " (uid " + std::to_string(st.st_uid) + ")");
    }
    return out;
  }

  // The checks that hold for every run the person started.
  void ExpectThePersonsDesktop() {
    const std::string history = NotificationHistory();
    EXPECT_NE(history.find(installer::InstallTipTitle()), std::string::npos) << history << Log();
    EXPECT_NE(history.find(installer::InstallTipText()), std::string::npos) << history;

    const fs::path shortcut = home_ / kDesktopName / kShortcut;
    struct stat st {};
    if (::lstat(shortcut.c_str(), &st) == 0) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, uid_);
    } else {
      ADD_FAILURE() << "no shortcut at " << shortcut;
    }

    // Every entry the installer wrote, in the person's home and in the system's folders.
    const std::vector<fs::path> entries = DesktopEntries(sb_.root());
    EXPECT_GE(entries.size(), 2u);
    std::string handler;
    for (const auto& e : entries) {
      Ran v = Shell({"desktop-file-validate", e.string()});
      EXPECT_EQ(v.code, 0) << e << ": " << v.output;
      EXPECT_EQ(v.output, "") << e;
      std::ifstream in(e);
      for (std::string l; std::getline(in, l);)
        if (l.rfind("MimeType=", 0) == 0 && l.find("x-scheme-handler/kelvane;") != std::string::npos)
          handler = e.filename().string();
    }
    ASSERT_FALSE(handler.empty()) << "no entry handles kelvane: URLs";
    Ran query = AsUser({"env", "XDG_DATA_DIRS=" + (sb_.root() / "usr/share").string() + ":/usr/share", "xdg-mime", "query",
                        "default", "x-scheme-handler/kelvane"});
    EXPECT_EQ(query.code, 0) << query.output;
    EXPECT_EQ(query.output, handler + "\n");

    EXPECT_EQ(NotThePersons(), std::vector<std::string>{});

    std::lock_guard lk(mu_);
    EXPECT_FALSE(store_uids_.empty()) << "the store stand-in was not seen running\n" << Log();
    for (const auto& [pid, uid] : store_uids_) EXPECT_EQ(uid, uid_) << "store " << pid;
  }

  static inline int sessions_ = 0;
  bool started_ = false;
  std::string user_;
  fs::path home_, state_;
  uid_t uid_ = 0;
  std::string run_output_;
  std::mutex mu_;
  std::map<pid_t, uid_t> store_uids_;  // under mu_
};

// The feedback buttons' clipboard text, copied by a process of root's working for the person,
// is held by a clipboard owner of theirs: the person pastes it after that process is gone.
TEST_F(DesktopSession, ClipboardTextIsHeldForThePerson) {
  std::map<std::string, std::string> session;
  std::ifstream in(state_ / "env");
  for (std::string l; std::getline(in, l);)
    if (auto eq = l.find('='); eq != std::string::npos) session[l.substr(0, eq)] = l.substr(eq + 1);
  const std::string text = "Diagnosis Path: kelvane/diagnosis/e2e.7z\nChannel Id: 2001\ncode-0";
  {
    // This process, as the installer is when started through sudo by the person.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    auto set = [&saved](const char* name, const std::string& value) {
      const char* old = std::getenv(name);
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, value.c_str(), 1);
    };
    set("SUDO_UID", std::to_string(uid_));
    set("SUDO_GID", std::to_string(uid_));
    set("DISPLAY", session["DISPLAY"]);
    set("XAUTHORITY", session["XAUTHORITY"]);
    set("PATH", "/usr/bin:/bin");
    platform::ClipboardResult r = platform::SetClipboardText(text);
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
    ASSERT_TRUE(r.ok()) << r.message;
  }
  Ran paste = AsUser({"xclip", "-o", "-selection", "clipboard"});
  EXPECT_EQ(paste.code, 0) << paste.output;
  EXPECT_EQ(paste.output, text);
  // The clipboard owners on this session's display.
  std::vector<uid_t> uids;
  for (pid_t p : platform::FindProcessesByExeName("xclip")) {
    std::ifstream env("/proc/" + std::to_string(p) + "/environ", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    if (all.find("DISPLAY=" + session["DISPLAY"] + '\0') != std::string::npos) uids.push_back(ProcessUid(p));
  }
  EXPECT_NE(std::find(uids.begin(), uids.end(), uid_), uids.end()) << "no xclip of the person's holds the text";
  EXPECT_EQ(std::find(uids.begin(), uids.end(), 0u), uids.end()) << "an xclip of root's holds the text";
}

TEST_F(DesktopSession, SilentInstallThroughSudoServesThePerson) {
  ASSERT_EQ(InstallResult{InstallThroughSudo({"--mode", "2"})}, InstallResult::kSuccess) << run_output_ << Log();
  ExpectThePersonsDesktop();
}

TEST_F(DesktopSession, WindowedInstallThroughSudoServesThePerson) {
  // Install mode 1: the window installs at once and closes after handing over to the store.
  ASSERT_EQ(InstallResult{InstallThroughSudo({"--mode", "1"})}, InstallResult::kSuccess) << run_output_ << Log();
  ExpectThePersonsDesktop();
}

}  // namespace
