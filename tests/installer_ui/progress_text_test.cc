// The progress and failure texts the windows show, and the bar rule.
#include <gtest/gtest.h>

#include "installer/ui/install_ui.h"

namespace installer {
namespace {

// Checks the text and number helpers the install windows use: component names with fallbacks for
// absent or unknown types, progress strings with two decimals, failure texts chosen by window kind
// and result, the clamped bar value, and store progress mapped into the bar.
TEST(ProgressTextTest, ComponentTypeNames) {
  const std::pair<std::optional<int32_t>, const char*> cases[] = {
      {std::nullopt, "Zebmart组件"}, {0, "Other"}, {1, "Zebmart组件"}, {2, "虚拟化组件"}, {3, "Android子系统"},
      {4, "Tovra小程序组件"},        {5, "云游戏组件"}, {6, "KIVO小程序组件"}, {7, "Other"}, {-1, "Other"}};
  for (const auto& [type, name] : cases) EXPECT_EQ(ComponentTypeName(type), name) << type.value_or(-99);
}

TEST(ProgressTextTest, TextsUseTwoDecimals) {
  EXPECT_EQ(DownloadProgressText(0, "Zebmart组件"), "0.00% 正在下载Zebmart组件，请稍候...");
  EXPECT_EQ(DownloadProgressText(59, "Demo"), "59.00% 正在下载Demo，请稍候...");
  // 12.345 is expected as 12.35, so the text is rounded to two places, not cut.
  EXPECT_EQ(DownloadProgressText(12.345, "Demo"), "12.35% 正在下载Demo，请稍候...");
  EXPECT_EQ(InstallProgressText("运行", "虚拟化组件"), "正在运行虚拟化组件，请稍候...");
}

TEST(ProgressTextTest, FailureTextByWindowAndResult) {
  struct Case {
    int32_t install_ui, result;
    const char* text;
  } cases[] = {{1, 1, "安装失败，请重新尝试下载"},           {1, 9, "安装失败，请重新尝试下载"},
               {0, 1, "网络下载失败，请检查网络后重新安装"}, {0, 2, "网络下载失败，请检查网络后重新安装"},
               {0, 6, "网络下载失败，请检查网络后重新安装"}, {0, 3, "安装失败，请重试"},
               {0, 102, "安装失败，请重试"}};
  // With install_ui 1, both results shown give one text; with 0, results 1, 2 and 6 give the
  // network text and the others give the retry text.
  for (const auto& c : cases) EXPECT_EQ(FailureText(c.install_ui, c.result), c.text) << c.install_ui << "/" << c.result;
}

TEST(ProgressTextTest, BarTakesTheIntegerPart) {
  const std::pair<double, int> cases[] = {{0, 0}, {17.99, 17}, {59.0, 59}, {99.999, 99}, {100, 100}, {130, 100}, {-3, 0}};
  for (const auto& [percent, bar] : cases) EXPECT_EQ(ProgressBarValue(percent), bar) << percent;
}

// The result is base × 100 plus progress times the rest: 0.18 gives 18, and half of the remaining
// 82 adds 41, so 59.
TEST(ProgressTextTest, StoreProgressFillsTheRestOfTheBar) {
  EXPECT_DOUBLE_EQ(AppDownloadPercent(0.5, 0.18), 59.0);
  EXPECT_DOUBLE_EQ(AppDownloadPercent(0, 0.18), 18.0);
  EXPECT_DOUBLE_EQ(AppDownloadPercent(1, 0.6), 100.0);
  EXPECT_DOUBLE_EQ(AppDownloadPercent(0.25, 1.0), 100.0);
}

}  // namespace
}  // namespace installer
