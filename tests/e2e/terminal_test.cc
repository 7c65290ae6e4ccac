// What a person on a terminal asks the programs before any run: help and version, answered
// with exit code 0, without a display and without starting an install.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

#include "common/scoped_sandbox.h"
#include "platform/hidden_command.h"
#include "support/services_process.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Terminal, HelpAndVersionAnswerWithoutADisplayOrARun) {
  testing_support::ScopedSandbox sb;
  // No display of any kind.
  const char* display = getenv("DISPLAY");
  const std::string saved_display = display ? display : "";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  const std::string installer = (kvtest::BinDir() / "KelvaneInstaller.exe").string();
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> wanted;  // pieces the output must hold
  } cases[] = {
      {{installer, "--help"}, {"usage: KelvaneInstaller.exe", "--mode N", "silent install", "--download-directory DIR",
                               "--force-channel N", "(default 2000", "--version"}},
      {{installer, "--mode", "2", "--help"}, {"--install-ui N"}},
      {{installer, "-h"}, {"--show-tray-icon 0|1"}},
      {{installer, "--version"}, {"KelvaneInstaller.exe "}},
      {{(kvtest::BinDir() / "segdl-get").string(), "--help"}, {"usage: segdl-get URL PATH"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back() + " of " + fs::path(c.argv[0]).filename().string());
    platform::CapturedRun r = platform::RunHidden(c.argv, 30s);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    for (const auto& piece : c.wanted) EXPECT_NE(r.output.find(piece), std::string::npos) << piece << "\n" << r.output;
    EXPECT_EQ(r.output.find("display"), std::string::npos) << r.output;
  }
  EXPECT_TRUE(std::regex_match(platform::RunHidden({installer, "--version"}, 30s).output,
                               std::regex(R"(KelvaneInstaller\.exe \d+\.\d+\.\d+\.\d+\n)")));
  // Nothing of a run happened: no log, no temporary folder, no registry.
  EXPECT_FALSE(fs::exists(sb.root() / "tmp/Marovin"));
  EXPECT_FALSE(fs::exists(sb.root() / "var"));
  // A wrong argument stays a usage error.
  EXPECT_EQ(platform::RunHidden({(kvtest::BinDir() / "segdl-get").string(), "--bogus"}, 30s).exit_code, 2);
  if (!saved_display.empty()) setenv("DISPLAY", saved_display.c_str(), 1);
}

}  // namespace
