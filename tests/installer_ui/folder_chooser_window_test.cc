// The installer's own folder chooser, used when the desktop has none: what it accepts as a
// folder, and its buttons.
#include "installer/ui/folder_chooser_window.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/scoped_env.h"
#include "common/scoped_sandbox.h"
#include "installer/ui/message_box.h"
#include "installer_ui/dialogs_fixture.h"

namespace {
namespace fs = std::filesystem;
using installer::FolderChooserWindow;

TEST(FolderChooserAccept, OnlyAnAbsoluteFolderOfOneLine) {
  struct Case {
    std::string typed;
    std::optional<fs::path> expected;
  } cases[] = {
      {"/opt/Marovin", fs::path("/opt/Marovin")},
      {"  /media/数据 盘/游戏/  ", fs::path("/media/数据 盘/游戏")},
      {"/srv/./a/../Kelvane", fs::path("/srv/Kelvane")},
      {"/", fs::path("/")},
      {"opt/Marovin", std::nullopt},
      {"~/Games", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"/tmp/a\n", std::nullopt},
      {"/tmp/a\nb", std::nullopt},
      {std::string("/tmp/a\x1b[2J"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(FolderChooserWindow::Accept(c.typed), c.expected);
  }
}

class FolderChooserWindowTest : public uitest::UiRunTest {};

TEST_F(FolderChooserWindowTest, ConfirmAnswersTheTypedFolder) {
  FolderChooserWindow w;
  ASSERT_TRUE(w.Open(nullptr, "选择安装位置", "/opt/Marovin/Kelvane"));
  auto* edit = w.Find<skinui::Edit>("folder_edit");
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->text(), "/opt/Marovin/Kelvane") << "it opens on the current folder";
  edit->SetText("/media/games/");
  ASSERT_TRUE(uitest::Click(w, "confirm_btn"));
  EXPECT_EQ(w.RunModal(), fs::path("/media/games"));
}

TEST_F(FolderChooserWindowTest, ANonFolderKeepsTheWindowOpenAndSaysWhatIsWanted) {
  FolderChooserWindow w;
  ASSERT_TRUE(w.Open(nullptr, "", "/opt"));
  auto* hint = w.Find<skinui::Label>("hint_label");
  const std::string first_hint = hint->text();
  w.Find<skinui::Edit>("folder_edit")->SetText("games");
  // Confirm is refused; the cancel that follows closes it.
  ASSERT_TRUE(uitest::Click(w, "confirm_btn"));
  ASSERT_TRUE(uitest::Click(w, "cancel_btn"));
  EXPECT_EQ(w.RunModal(), std::nullopt);
  EXPECT_NE(hint->text(), first_hint);
  EXPECT_EQ(hint->text(), "请输入以 / 开头的完整文件夹路径");
}

TEST_F(FolderChooserWindowTest, CancelAndCloseAnswerNoFolder) {
  for (const char* button : {"cancel_btn", "close_btn"}) {
    SCOPED_TRACE(button);
    FolderChooserWindow w;
    ASSERT_TRUE(w.Open(nullptr, "", "/opt"));
    w.Find<skinui::Edit>("folder_edit")->SetText("/media/games");
    ASSERT_TRUE(uitest::Click(w, button));
    EXPECT_EQ(w.RunModal(), std::nullopt);
  }
}

// The browse button's chooser on a task's thread: when none of the desktop's choosers could
// be shown (zenity cannot reach the display, no session bus), it answers no folder and turns
// to the installer's own window for what follows; a person who cancelled zenity keeps it.
TEST(InstallerFolderChooser, TurnsToItsOwnWindowOnlyWhenNoDesktopChooserCouldBeShown) {
  testing_support::ScopedSandbox sandbox;
  testing_support::ScopedEnv env;
  const fs::path bin = sandbox.root() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "zenity") << "#!/bin/sh\nexit $(cat '" << (sandbox.root() / "zenity.exit").string() << "')\n";
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  env.Set("PATH", bin.string() + ":/usr/bin:/bin");
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "SUDO_UID", "SUDO_GID", "PKEXEC_UID"})
    env.Set(name, std::nullopt);
  struct Case {
    const char* what;
    int zenity_exit;
    bool own_window_after;
  } cases[] = {
      {"cancelled in zenity", 1, false},
      {"zenity could not reach the display", 255, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(sandbox.root() / "zenity.exit") << c.zenity_exit << "\n";
    installer::InstallerFolderChooser chooser;
    ASSERT_FALSE(chooser.RunsOnUiThread()) << "zenity is there";
    std::optional<fs::path> answer = fs::path("/not/asked");
    std::thread([&] { answer = chooser.Choose({}); }).join();
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_EQ(chooser.RunsOnUiThread(), c.own_window_after);
  }
}

}  // namespace
