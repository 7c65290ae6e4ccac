// The installer's own folder chooser, used when the desktop has none: what it accepts as a
// folder, and its buttons.
#include "installer/ui/folder_chooser_window.h"

#include <gtest/gtest.h>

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

}  // namespace
