// The display check made before any window opens, against real X servers of the test's own:
// one open to all, one that wants its cookie (asked with and without it), one that is gone;
// and Wayland sockets that are not there.
#include "platform/display_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/x_driver.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = platform::DisplayProbe::Outcome;

// An X authority file with one MIT-MAGIC-COOKIE-1 for any display (family "wild").
void WriteCookieFile(const fs::path& file, const std::string& cookie) {
  // Each of the four fields (address, display number, auth name, cookie) is written as a two-byte
  // big-endian length followed by its bytes, so a 16-character cookie is preceded by 0x00 0x10,
  // and the two empty fields become a bare zero length.
  std::string bytes = "\xff\xff";
  for (const std::string& v : {std::string(), std::string(), std::string("MIT-MAGIC-COOKIE-1"), cookie}) {
    bytes.push_back(static_cast<char>(v.size() >> 8));
    bytes.push_back(static_cast<char>(v.size() & 0xff));
    bytes += v;
  }
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before any server or probe reads it.
  std::ofstream(file, std::ios::binary) << bytes;
}

class ScopedXauthority {
 public:
  explicit ScopedXauthority(const fs::path& file) {
    // An unset variable leaves old_ empty, so the destructor unsets XAUTHORITY rather than
    // restoring it to an empty string.
    if (const char* old = std::getenv("XAUTHORITY")) old_ = old;
    ::setenv("XAUTHORITY", file.c_str(), 1);
  }
  ~ScopedXauthority() {
    if (old_) ::setenv("XAUTHORITY", old_->c_str(), 1);
    else ::unsetenv("XAUTHORITY");
  }

 private:
  std::optional<std::string> old_;
};

class DisplayProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps runs of this test in parallel processes from sharing
    // or removing each other's files.
    dir_ = fs::temp_directory_path() / ("kv-display-probe-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(DisplayProbeTest, XServersAnswerAsTheyWould) {
  const fs::path server_cookies = dir_ / "server.xauth", right = dir_ / "right.xauth", wrong = dir_ / "wrong.xauth",
                 none = dir_ / "none.xauth";
  WriteCookieFile(server_cookies, "0123456789abcdef");
  WriteCookieFile(right, "0123456789abcdef");
  WriteCookieFile(wrong, "fedcba9876543210");
  // An existing but empty authority file, so the probe finds no cookie at all rather than a
  // missing file.
  std::ofstream(none).close();
  kvtest::XvfbServer open_server;
  // This server accepts only clients that present the cookie from server_cookies; the "right" file
  // carries the same cookie and the "wrong" file a different one.
  kvtest::XvfbServer guarded("640x480x24", "96", {"-auth", server_cookies.string()});
  ASSERT_FALSE(open_server.display().empty());
  ASSERT_FALSE(guarded.display().empty());
  std::string stale;
  {
    kvtest::XvfbServer gone("640x480x24");
    stale = gone.display();
  }
  struct Case {
    std::string display;
    fs::path xauthority;
    Outcome outcome;
    const char* reason_part;  // in the reason; nullptr: reason empty
  } cases[] = {
      {open_server.display(), none, Outcome::kAccepted, nullptr},
      {"unix" + open_server.display() + ".0", none, Outcome::kAccepted, nullptr},
      {guarded.display(), right, Outcome::kAccepted, nullptr},
      {guarded.display(), none, Outcome::kRefused, "Authorization required"},
      {guarded.display(), wrong, Outcome::kRefused, "Invalid MIT-MAGIC-COOKIE-1"},
      {stale, none, Outcome::kUnreachable, "no X server at /tmp/.X11-unix/X"},
      {"nonsense", none, Outcome::kBadName, "not a display name"},
      {":12x", none, Outcome::kBadName, "not a display name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display + " with " + c.xauthority.filename().string());
    // Declared inside the loop, so each case sets its own XAUTHORITY and the previous value is
    // back before the next case starts.
    ScopedXauthority xauthority(c.xauthority);
    const auto started = std::chrono::steady_clock::now();
    const platform::DisplayProbe probe = platform::ProbeX11Display(c.display, 2000ms);
    // The probe is given 2000 ms; allowing 500 ms of slack checks that even the stale and refused
    // cases end within the limit instead of hanging.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    EXPECT_EQ(probe.outcome, c.outcome) << probe.reason;
    // The display field echoes the name exactly as it was given, bad names included.
    EXPECT_EQ(probe.display, "DISPLAY=" + c.display);
    if (c.reason_part) {
      EXPECT_NE(probe.reason.find(c.reason_part), std::string::npos) << probe.reason;
    } else {
      EXPECT_TRUE(probe.reason.empty()) << probe.reason;
    }
  }
}

TEST_F(DisplayProbeTest, WaylandSocketsThatAreNotThere) {
  // dir_ exists but holds no wayland-9 socket, so the probe must report it as unreachable and name
  // the full socket path it tried.
  auto probe = platform::ProbeWaylandDisplay("wayland-9", dir_.string(), 1000ms);
  EXPECT_EQ(probe.outcome, Outcome::kUnreachable);
  EXPECT_EQ(probe.display, "WAYLAND_DISPLAY=wayland-9");
  EXPECT_NE(probe.reason.find((dir_ / "wayland-9").string()), std::string::npos) << probe.reason;
  // An empty runtime directory is treated as a naming fault rather than a missing socket.
  probe = platform::ProbeWaylandDisplay("wayland-9", "", 1000ms);
  EXPECT_EQ(probe.outcome, Outcome::kBadName);
  EXPECT_NE(probe.reason.find("XDG_RUNTIME_DIR"), std::string::npos) << probe.reason;
}

}  // namespace
