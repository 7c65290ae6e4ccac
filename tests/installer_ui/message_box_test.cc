// The message box and the feedback box, driven with clicks at their controls' positions:
// what each button returns, what it reports and opens, the one-button layout, the texts
// from the feedback settings, and the owner disabled while a box runs.
#include <gtest/gtest.h>

#include <regex>

#include "installer/run/global_config.h"
#include "installer/ui/message_box.h"
#include "installer_ui/dialogs_fixture.h"

namespace {
using namespace std::chrono_literals;
using installer::FeedbackSettings;
using installer::FeedbackTipBox;
using installer::TinyMessageBox;
using uitest::Click;

// Tests the message box and the feedback box by opening one, queuing clicks or a desktop close
// before RunModal, then checking the returned code. After each box is gone, they collect its
// reported events with WaitForEvents and filter them with Matching by event name and fields.
// Settings in installer::Config() (duration, start_time, install_ui) are global and are set by
// each test before it opens its box. desktop_ records the commands the boxes start, such as the
// link opener and the clipboard helper.
const FeedbackSettings kGroup{"880011", "https://kivo.example/join/group-880011"};

class MessageBoxTest : public uitest::UiRunTest {};

TEST_F(MessageBoxTest, EachWayOfClosingReturnsItsCodeAndReportsItsClick) {
  // The confirmed quit reports this in milliseconds as duration_time: 4200 × 10000 units of 100 ns
  // is 42,000,000 units, or 4200 ms, the "4200" checked below.
  installer::Config().duration = 4200 * 10000;  // 4.2 s in 100-ns units
  struct Case {
    const char* card;
    const char* button;  // nullptr: the desktop's close command
    int code;
  } cases[] = {
      {"quit_install_card", "confirm_btn", installer::kDialogConfirm},
      {"quit_install_card", "cancel_btn", installer::kDialogCancel},
      {"quit_install_card", "close_btn", installer::kDialogCloseButton},
      {"quit_install_card", nullptr, installer::kDialogClosed},
      {"removeable_tip_card", "confirm_btn", installer::kDialogConfirm},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Each case opens its box from a card of its own, so its events can be told apart.
    const std::string source = "source_" + std::to_string(i);
    SCOPED_TRACE(source);
    // The box is built inside the loop body, so it is destroyed at the end of each iteration, and
    // its exposure ends are reported before the wait below.
    TinyMessageBox box(c.card, source);
    ASSERT_TRUE(box.Open(nullptr, "退出安装", "确定要退出安装MarovinZebmart程序吗？", kGroup, "退出", "取消"));
    EXPECT_EQ(box.Find<skinui::Label>("title_label")->text(), "退出安装");
    EXPECT_EQ(box.Find<skinui::Label>("content_label")->text(), "确定要退出安装MarovinZebmart程序吗？");
    EXPECT_EQ(box.Find<skinui::Button>("confirm_btn")->text(), "退出");
    EXPECT_EQ(box.Find<skinui::Button>("cancel_btn")->text(), "取消");
    // The click or close is queued before RunModal, so the modal loop finds it waiting and returns
    // with the case's code.
    ASSERT_TRUE(c.button ? Click(box, c.button) : box.PostDesktopClose());
    EXPECT_EQ(box.RunModal(), c.code);
    if (c.button) {
      EXPECT_FALSE(box.FindControl(c.button)->enabled()) << "the button that closed the box is disabled";
    }
  }

  // Per box: three exposure starts, three ends, and the click of its button.
  auto events = WaitForEvents(std::size(cases) * 6 + 4);
  // The wait above asks for 5 × 6 + 4 = 34 events: six exposure events for each of the five boxes,
  // and four clicks, because the desktop-close case has none.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string source = "source_" + std::to_string(i);
    SCOPED_TRACE(source);
    for (const char* element : {"close_btn", "confirm_btn", "cancel_btn"}) {
      // page_id is popup_install here because this test leaves install_ui unset; the feedback-link
      // test sets it to 1 and expects popup_sdk_install instead.
      const uitest::Record match{{"card_id", c.card}, {"element_id", element}, {"source_card_id", source},
                                 {"page_id", "popup_install"}, {"error_code", "0"}};
      EXPECT_EQ(Matching(events, "dt_imp", match).size(), 1u) << element;
      EXPECT_EQ(Matching(events, "dt_imp_end", match).size(), 1u) << element;
    }
    auto clicks = Matching(events, "dt_clck", {{"source_card_id", source}});
    if (!c.button) {
      EXPECT_TRUE(clicks.empty()) << "closing from the desktop is no click";
      continue;
    }
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0]["card_id"], c.card);
    EXPECT_EQ(clicks[0]["element_id"], c.button);
    EXPECT_EQ(clicks[0]["error_code"], "0");
    // Only the confirm on the quit card carries duration_time, so the removeable tip card's
    // confirm must lack it even though it is the same button.
    const bool confirmed_quit = std::string(c.card) == "quit_install_card" && std::string(c.button) == "confirm_btn";
    if (confirmed_quit) {
      EXPECT_EQ(clicks[0]["duration_time"], "4200");
    } else {
      EXPECT_EQ(clicks[0].count("duration_time"), 0u) << "only a confirmed quit carries the run's duration";
    }
  }
}

TEST_F(MessageBoxTest, AQuitDuringTheRunCarriesTheTimeSinceItStarted) {
  // The run started 3 s ago and has not ended: its duration is not recorded yet.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count() / 100;
  // 3000 × 10000 units of 100 ns is 3 s before now, and duration is 0, so the click must report at
  // least 3000 ms, the time since start_time.
  installer::Config().start_time = now - 3000 * 10000;
  installer::Config().duration = 0;
  TinyMessageBox box("quit_install_card", "installing_card");
  ASSERT_TRUE(box.Open(nullptr, "退出安装", "确定要退出安装MarovinZebmart程序吗？", kGroup, "退出", "取消"));
  ASSERT_TRUE(Click(box, "confirm_btn"));
  EXPECT_EQ(box.RunModal(), installer::kDialogConfirm);
  // Three exposure starts and the click (the ends come with the box's end).
  auto events = WaitForEvents(4);
  auto clicks = Matching(events, "dt_clck", {{"card_id", "quit_install_card"}, {"element_id", "confirm_btn"}});
  ASSERT_EQ(clicks.size(), 1u);
  const long ms = std::stol(clicks[0]["duration_time"]);
  EXPECT_GE(ms, 3000);
  // 60000 ms leaves room for a slow run while still rejecting a value far above the 3 s offset,
  // such as one left in 100-ns units.
  EXPECT_LT(ms, 60000);
}

TEST_F(MessageBoxTest, WithoutACancelTextTheConfirmButtonStandsAloneAtPadding130) {
  // This box with both buttons exists to measure where the pair's buttons sit, for the bounds
  // checked below; it stays open until the end of the test.
  TinyMessageBox pair("install_ssd_tip_card", "custom_install_card");
  ASSERT_TRUE(pair.Open(nullptr, "安装建议", "text", kGroup, "确定", "取消"));
  pair.EnsureLayout();
  const skinui::Rect pair_confirm = pair.FindControl("confirm_btn")->pos();
  const skinui::Rect pair_cancel = pair.FindControl("cancel_btn")->pos();

  TinyMessageBox box("install_ssd_tip_card", "custom_install_card");
  ASSERT_TRUE(box.Open(nullptr, "安装建议", "text", kGroup, "确定", ""));
  box.EnsureLayout();
  auto* confirm = box.Find<skinui::Button>("confirm_btn");
  EXPECT_FALSE(box.FindControl("cancel_btn")->visible());
  EXPECT_TRUE(confirm->IsShown());
  EXPECT_EQ(confirm->text(), "确定");
  // Padding has 130 as its first value and zero for the other three; the checks after this require
  // the lone button to fall between the pair's outer edges, on the same top line.
  EXPECT_EQ(confirm->padding(), (skinui::Padding{130, 0, 0, 0}));
  // It sits between where the two buttons of a pair sit.
  EXPECT_GT(confirm->pos().left, pair_confirm.left);
  EXPECT_LT(confirm->pos().right, pair_cancel.right);
  EXPECT_EQ(confirm->pos().top, pair_confirm.top);

  ASSERT_TRUE(Click(box, "confirm_btn"));
  EXPECT_EQ(box.RunModal(), installer::kDialogConfirm);
  // The pair box is closed from the desktop so that its modal run also ends, returning
  // kDialogClosed.
  ASSERT_TRUE(pair.PostDesktopClose());
  EXPECT_EQ(pair.RunModal(), installer::kDialogClosed);
}

TEST_F(MessageBoxTest, AnEmptyConfirmTextHidesTheConfirmButton) {
  TinyMessageBox box("none_card", "install_start_card");
  ASSERT_TRUE(box.Open(nullptr, "t", "x", kGroup, "", "取消"));
  EXPECT_FALSE(box.FindControl("confirm_btn")->visible());
  EXPECT_TRUE(box.FindControl("cancel_btn")->visible());
  ASSERT_TRUE(Click(box, "cancel_btn"));
  EXPECT_EQ(box.RunModal(), installer::kDialogCancel);
}

TEST_F(MessageBoxTest, TheAnotherInstallerBoxHasOneConfirmButtonAndItsCards) {
  // The factory chooses the title, text and button texts; only the group settings are passed in.
  auto box = installer::OpenAnotherInstallerRunningBox(nullptr, kGroup);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->Find<skinui::Label>("title_label")->text(), "下载提示");
  EXPECT_EQ(box->Find<skinui::Label>("content_label")->text(), "检测到有另一安装进程运行中。");
  EXPECT_EQ(box->Find<skinui::Button>("confirm_btn")->text(), "确认");
  EXPECT_FALSE(box->FindControl("cancel_btn")->visible());
  EXPECT_EQ(box->Find<skinui::Button>("feedback_label")->text(), "加群反馈：880011");
  ASSERT_TRUE(Click(*box, "confirm_btn"));
  EXPECT_EQ(box->RunModal(), installer::kDialogConfirm);
  // Destroying the box here lets its three exposure ends be reported, so the wait for 7 events
  // (three starts, three ends, one click) can finish.
  box.reset();

  auto events = WaitForEvents(7);
  auto clicks = Matching(events, "dt_clck", {{"card_id", "none_card"}, {"element_id", "confirm_btn"}});
  ASSERT_EQ(clicks.size(), 1u);
  // The factory sets the source card to the quit card, although the box's own card is none_card.
  EXPECT_EQ(clicks[0]["source_card_id"], "quit_install_card");
  EXPECT_EQ(Matching(events, "dt_imp_end", {{"card_id", "none_card"}, {"source_card_id", "quit_install_card"}}).size(), 3u);
}

TEST_F(MessageBoxTest, TheFeedbackLinkOpensTheGroupWithDiagnosisAndKeepsTheBoxOpen) {
  installer::Config().install_ui = 1;  // dialog events of the SDK window's run
  {
    // The braces end the box before the wait, so its exposure ends are among the 8 events: three
    // starts, three ends and the two feedback clicks.
    TinyMessageBox box("quit_install_card", "installing_card");
    ASSERT_TRUE(box.Open(nullptr, "退出安装", "text", kGroup, "退出", "取消"));
    EXPECT_EQ(box.Find<skinui::Button>("feedback_label")->text(), "加群反馈：880011");
    // The label and the icon each open the group link.
    ASSERT_TRUE(Click(box, "feedback_label"));
    ASSERT_TRUE(Click(box, "feedback_icon"));
    // Still open after both: only the desktop's close command ends it.
    ASSERT_TRUE(box.PostDesktopClose());
    EXPECT_EQ(box.RunModal(), installer::kDialogClosed);
  }

  EXPECT_EQ(desktop_.Received("xdg-open"), kGroup.group_link);
  // The clipboard helper started for the person holds the text after the installer ends.
  const std::string clip = desktop_.Received("xclip").value_or("");
  // The copied text must begin with a Diagnosis Path line followed by a Channel Id line; \S+
  // accepts any path after the fixed prefix.
  EXPECT_TRUE(std::regex_search(clip, std::regex(R"(^Diagnosis Path: kelvane/diagnosis/\S+\nChannel Id: )"))) << clip;

  auto events = WaitForEvents(8);
  for (const char* element : {"feedback_label", "feedback_icon"}) {
    auto clicks = Matching(events, "dt_clck", {{"element_id", element}});
    ASSERT_EQ(clicks.size(), 1u) << element;
    EXPECT_EQ(clicks[0]["card_id"], "quit_install_card");
    EXPECT_EQ(clicks[0]["source_card_id"], "installing_card");
    // page_id follows install_ui = 1, which was set at the start of this test.
    EXPECT_EQ(clicks[0]["page_id"], "popup_sdk_install");
  }
}

TEST_F(MessageBoxTest, TheOwnerIsDisabledWhileABoxRunsAndEnabledAfter) {
  uitest::ParentWindow parent;
  ASSERT_TRUE(parent.Create({.visible = true}));
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind);
    // Cleared so that each kind is judged only on the message posted in its own run.
    parent.enabled_when_messaged.clear();
    // Queued before the box's loop starts: a message for the owner, then the click that
    // ends the box.
    if (kind == 0) {
      TinyMessageBox box("quit_install_card", "installing_card");
      ASSERT_TRUE(box.Open(&parent, "退出安装", "text", kGroup, "退出", "取消"));
      // The message is queued before the click, so the owner handles it inside the box's modal
      // loop, before the click ends that loop.
      ASSERT_TRUE(parent.PostMessage(skinui::kMsgUser + 1));
      ASSERT_TRUE(Click(box, "cancel_btn"));
      EXPECT_EQ(box.RunModal(), installer::kDialogCancel);
    } else {
      FeedbackTipBox box("installing_card");
      ASSERT_TRUE(box.Open(&parent, kGroup));
      ASSERT_TRUE(parent.PostMessage(skinui::kMsgUser + 1));
      ASSERT_TRUE(Click(box, "close_btn"));
      EXPECT_EQ(box.RunModal(), installer::kDialogCloseButton);
    }
    // A single false means the one posted message reached the owner while it was disabled by the
    // running box.
    ASSERT_EQ(parent.enabled_when_messaged, std::vector<bool>{false});
    // Once RunModal has returned, the owner must be enabled again.
    EXPECT_TRUE(parent.window_enabled());
  }
}

TEST_F(MessageBoxTest, FeedbackBoxButtonsOpenWhatTheyOfferWithTheDiagnosisChoice) {
  struct Case {
    const char* button;
    bool diagnosis;  // diagnosis_option left selected
    int code;
    const char* opened;  // the URL's start; nullptr: nothing opened
    const char* setup;   // nullptr: no "setup" on the click
  } cases[] = {
      {"joinkivo_btn", false, installer::kDialogConfirm, "https://kivo.example/join/group-880011", "disable"},
      {"forum_btn", false, installer::kDialogCancel, "https://127.0.0.1:8443/feedback/product/kelvane-pc?", "disable"},
      {"joinkivo_btn", true, installer::kDialogConfirm, "https://kivo.example/join/group-880011", "enable"},
      {"close_btn", true, installer::kDialogCloseButton, nullptr, nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string source = "source_" + std::to_string(i);
    SCOPED_TRACE(source);
    // Forget drops the desktop commands of earlier cases, so Received sees only what this case
    // opened.
    desktop_.Forget();
    ASSERT_TRUE(skinui::SetClipboardText("before"));
    FeedbackTipBox box(source);
    ASSERT_TRUE(box.Open(nullptr, kGroup));
    EXPECT_EQ(box.Find<skinui::Label>("content_label")->text(),
              "若您在使用过程中遇到问题，请加入官方KIVO群：880011，工作人员将会为您解决问题。");
    ASSERT_TRUE(box.Find<skinui::Option>("diagnosis_option")->selected()) << "diagnosis is offered by default";
    // The option starts selected, so one click clears it for the cases that expect no diagnosis.
    if (!c.diagnosis) {
      ASSERT_TRUE(Click(box, "diagnosis_option"));
    }
    // The label is clicked while the box is open; the selected() check after RunModal shows that
    // this left the option as it was.
    ASSERT_TRUE(Click(box, "diagnosis_label"));  // a text without an action
    ASSERT_TRUE(Click(box, c.button));
    EXPECT_EQ(box.RunModal(), c.code);
    EXPECT_EQ(box.Find<skinui::Option>("diagnosis_option")->selected(), c.diagnosis);
    if (c.opened) {
      auto url = desktop_.Received("xdg-open");
      ASSERT_TRUE(url);
      // rfind at position 0 matches only at the start, so this checks the URL's prefix; the forum
      // URL carries query fields after its '?'.
      EXPECT_EQ(url->rfind(c.opened, 0), 0u) << *url;
      if (std::string(c.button) == "forum_btn") {
        EXPECT_NE(url->find("customInfo=kelvane-install|code-0-d0-0-d1-0-d2-0-d3-0|"), std::string::npos) << *url;
      }
      // The clipboard helper is awaited for up to 5 s when diagnosis should be copied, but for
      // only 300 ms when it should not, which keeps the negative case short.
      const std::string clip = desktop_.Received("xclip", c.diagnosis ? 5s : 300ms).value_or("");
      EXPECT_EQ(clip.rfind("Diagnosis Path: ", 0) == 0, c.diagnosis)
          << "the diagnosis information is copied exactly when the option is selected: " << clip;
    } else {
      EXPECT_FALSE(desktop_.Received("xdg-open", std::chrono::milliseconds(300)));
    }
  }

  // 4 × 7 = 28 events: for each box, three exposure starts, three ends and the one button click.
  auto events = WaitForEvents(std::size(cases) * 7);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string source = "source_" + std::to_string(i);
    SCOPED_TRACE(source);
    for (const char* element : {"close_btn", "joinkivo_btn", "forum_btn"}) {
      const uitest::Record match{{"card_id", "install_feedback_tip_card"}, {"element_id", element},
                                 {"source_card_id", source}};
      EXPECT_EQ(Matching(events, "dt_imp", match).size(), 1u) << element;
      EXPECT_EQ(Matching(events, "dt_imp_end", match).size(), 1u) << element;
    }
    auto clicks = Matching(events, "dt_clck", {{"source_card_id", source}});
    ASSERT_EQ(clicks.size(), 1u) << "diagnosis_label and diagnosis_option report nothing";
    EXPECT_EQ(clicks[0]["card_id"], "install_feedback_tip_card");
    EXPECT_EQ(clicks[0]["element_id"], c.button);
    // Join and forum clicks report setup as enable or disable, following the diagnosis option; the
    // close click has no setup field.
    if (c.setup) {
      EXPECT_EQ(clicks[0]["setup"], c.setup);
    } else {
      EXPECT_EQ(clicks[0].count("setup"), 0u);
    }
  }
}

}  // namespace
