// The window-test harness on a real program: skin-preview shows the main layout on the X
// server; the test finds its window by WM_CLASS, clicks a control with real X input, sees the
// program react, compares screenshots with the toolkit's own pictures of the layout, and
// closes the window as the desktop does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "skinui/option.h"
#include "support/temp_dir.h"
#include "support/x_driver.h"
#include "x11_env.h"

namespace skinui_x11 {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// skin-preview on the run's display, its standard output in a file.
class Preview {
 public:
  Preview(const std::string& layout, const fs::path& out) : out_(out) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) ::dup2(fd, 1);
      ::setenv("DISPLAY", Display().c_str(), 1);
      ::execl(KELVANE_SKIN_PREVIEW, "skin-preview", layout.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Preview() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string Output() const {
    std::ifstream in(out_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 5s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The exit code once the program ended by itself; nullopt after the time-out.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

// Where a failing comparison leaves its screenshot and diff picture (the test's own
// folder goes away with the test).
fs::path FailureFile(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / "kelvane-x11-failures";
  fs::create_directories(dir);
  return dir / name;
}

TEST(SkinPreviewOnX, ClickChangesTheControlAndTheScreenShowsWhatTheToolkitDraws) {
  kvtest::TempDir dir;
  kvtest::XDriver x(Display());
  ASSERT_TRUE(x.connected()) << x.last_error();

  // The toolkit's own pictures of the layout, before and after the option is ticked.
  NamedWindow model("kelvane_skin_preview", "kelvan_install_ui.xml");
  ASSERT_TRUE(model.Create({.headless = true}));
  model.EnsureLayout();
  auto* option = model.Find<skinui::Option>("authorize_option");
  ASSERT_NE(option, nullptr);
  const skinui::Rect r = option->pos();
  const kvtest::XRect option_area{r.left, r.top, r.right - r.left, r.bottom - r.top};
  ASSERT_TRUE(model.RenderToPng((dir / "expected_before.png").string()));
  option->Select(true, false);
  ASSERT_TRUE(model.RenderToPng((dir / "expected_after.png").string()));

  Preview preview("kelvan_install_ui.xml", dir / "preview.out");
  auto id = x.WaitForWindow("kelvane_skin_preview");
  ASSERT_TRUE(id) << x.last_error();
  auto geometry = x.ClientGeometry(*id);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 664);
  EXPECT_EQ(geometry->height, 480);

  const kvtest::CompareOptions tolerance{.channel_threshold = 8, .max_differing_fraction = 0.002};
  auto expected_before = kvtest::LoadPng(dir / "expected_before.png");
  auto expected_after = kvtest::LoadPng(dir / "expected_after.png");
  ASSERT_TRUE(expected_before && expected_after);
  auto before_match = x.WaitForPicture(*id, *expected_before, tolerance, FailureFile("preview_before.png"),
                                       FailureFile("preview_before.diff.png"));
  EXPECT_TRUE(before_match.match) << before_match.message;
  auto before = x.Screenshot(*id);
  ASSERT_TRUE(before) << x.last_error();

  // A person's click in the middle of the check box: the program hears it and draws the box
  // ticked; nothing else on the window changes.
  ASSERT_TRUE(x.Click(*id, option_area.x + option_area.width / 2, option_area.y + option_area.height / 2)) << x.last_error();
  EXPECT_TRUE(preview.WaitForOutput("click authorize_option")) << preview.Output();
  EXPECT_TRUE(preview.WaitForOutput("selectchanged authorize_option")) << preview.Output();
  auto after_match = x.WaitForPicture(*id, *expected_after, tolerance, FailureFile("preview_after.png"),
                                      FailureFile("preview_after.diff.png"));
  EXPECT_TRUE(after_match.match) << after_match.message;
  auto after = x.Screenshot(*id);
  ASSERT_TRUE(after) << x.last_error();
  const kvtest::CompareOptions exact{.channel_threshold = 0, .max_differing_fraction = 0};
  EXPECT_FALSE(kvtest::CompareImages(after->Crop(option_area), before->Crop(option_area), exact).match);
  kvtest::Image after_elsewhere = *after, before_elsewhere = *before;
  for (kvtest::Image* img : {&after_elsewhere, &before_elsewhere})
    for (int y = option_area.y; y < option_area.y + option_area.height; ++y)
      for (int px = option_area.x; px < option_area.x + option_area.width; ++px)
        std::fill_n(&img->rgba[(static_cast<size_t>(y) * img->width + px) * 4], 4, 0);
  auto elsewhere = kvtest::CompareImages(after_elsewhere, before_elsewhere, exact);
  EXPECT_TRUE(elsewhere.match) << elsewhere.message;

  // The desktop's close command ends the program.
  ASSERT_TRUE(x.DesktopClose(*id)) << x.last_error();
  EXPECT_EQ(preview.WaitForExit(), 0);
  EXPECT_TRUE(x.WaitUntilGone(*id)) << x.last_error();
}

}  // namespace
}  // namespace skinui_x11
