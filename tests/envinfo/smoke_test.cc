// The real machine: the X11 screen of an Xvfb server started for the test, the facts of
// this machine against their sources, and kelvane-envinfo's output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "envinfo/memory_facts.h"
#include "envinfo/os_facts.h"
#include "envinfo/screen_facts.h"
#include "platform/hidden_command.h"
#include "sandbox.h"

namespace envinfo {
namespace {

using namespace std::chrono_literals;

// An Xvfb server on a display number it picks itself; stopped at the end of the test.
class Xvfb {
 public:
  Xvfb(const std::string& screen, const std::string& dpi) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-dpi", dpi.c_str(),
             "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // Xvfb writes its display number once it accepts clients.
    std::string num;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    display_ = num.empty() ? "" : ":" + num;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class DisplayEnv {
 public:
  explicit DisplayEnv(const std::string& value) {
    if (const char* d = std::getenv("DISPLAY")) saved_ = d;
    if (value.empty()) unsetenv("DISPLAY");
    else setenv("DISPLAY", value.c_str(), 1);
  }
  ~DisplayEnv() {
    if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
    else unsetenv("DISPLAY");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(X11Screen, SizeInchesAndScaleOfTheServer) {
  Xvfb server("1600x900x24", "120");
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  DisplayEnv env(server.display());
  ScreenInfo s = ReadX11Screen();
  ASSERT_TRUE(s.found);
  EXPECT_EQ(ScreenResolutionText(s), "1600x900");
  // At 120 dpi the server reports 339 x 191 mm: a 15.3 inch diagonal.
  EXPECT_EQ(s.width_mm, 339);
  EXPECT_EQ(ScreenInchesText(s), "15.3");
  // No Xft.dpi resource: the standard 96 dpi, scale 1.
  EXPECT_EQ(DpiScaleText(s, ""), "1.00");
}

TEST(X11Screen, NoDisplayOrDeadDisplay) {
  {
    DisplayEnv env("");
    EXPECT_FALSE(ReadX11Screen().found);
  }
  DisplayEnv env(":4987");  // nobody listens there
  EXPECT_FALSE(ReadX11Screen().found);
}

TEST(RealMachine, FactsMatchTheirSources) {
  std::ifstream in("/etc/os-release");
  std::stringstream ss;
  ss << in.rdbuf();
  auto kv = ParseOsRelease(ss.str());
  EXPECT_TRUE(QueryOsDisplayName().starts_with(kv["NAME"])) << QueryOsDisplayName();
#if defined(__x86_64__)
  EXPECT_EQ(QueryArchitecture(), "x64");
  EXPECT_TRUE(QueryOsDisplayName().ends_with(" 64位"));
#endif
  EXPECT_FALSE(QueryOsVersion().empty());
  EXPECT_EQ(QueryLogicalProcessorCount(), sysconf(_SC_NPROCESSORS_ONLN));
  auto mem = ReadMemoryStatus(SystemFiles::Real());
  ASSERT_TRUE(mem);
  int gb = QueryPhysicalMemoryGb();
  // Installed memory is at least what the kernel manages, give or take the rounding.
  EXPECT_GE(gb, static_cast<int>(mem->total_bytes >> 30));
  EXPECT_LE(gb, static_cast<int>((mem->total_bytes >> 30) + 2));
  EXPECT_TRUE(QueryAvailableMemoryText().ends_with("MB"));
}

#ifdef KELVANE_ENVINFO_TOOL
class ToolTest : public envinfo_test::SandboxTest {};

TEST_F(ToolTest, PrintsEnvInfoAndSummary) {
  auto run = platform::RunHidden({KELVANE_ENVINFO_TOOL}, 30s);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  auto j = nlohmann::json::parse(run.output, nullptr, false);
  ASSERT_TRUE(j.is_object()) << run.output;
  EXPECT_EQ(j.size(), 28u);
  EXPECT_EQ(j["main_version"], "1.0.0.0");
  EXPECT_EQ(j["media_channel"], "2000");
  EXPECT_EQ(j["system_version"], QueryOsVersion());
  EXPECT_FALSE(j["graphics_model"].get<std::string>().empty());

  auto summary = platform::RunHidden({KELVANE_ENVINFO_TOOL, "--summary"}, 30s);
  EXPECT_EQ(summary.exit_code, 0);
  EXPECT_TRUE(summary.output.starts_with("操作系统: " + QueryOsDisplayName() + "\n")) << summary.output;
  EXPECT_EQ(std::count(summary.output.begin(), summary.output.end(), '\n'), 9);

  auto bad = platform::RunHidden({KELVANE_ENVINFO_TOOL, "--bogus"}, 30s);
  EXPECT_EQ(bad.exit_code, 2);
}
#endif

}  // namespace
}  // namespace envinfo
