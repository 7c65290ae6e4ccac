#include "installer/ui/install_ui.h"

#include <fmt/format.h>

#include <cmath>

namespace installer {

namespace {
constexpr const char* kComponentTypeNames[] = {"Other",         "Zebmart组件", "虚拟化组件",     "Android子系统",
                                               "Tovra小程序组件", "云游戏组件",  "KIVO小程序组件"};
}  // namespace

std::string ComponentTypeName(std::optional<int32_t> type) {
  const int32_t index = type.value_or(1);
  if (index < 0 || index >= static_cast<int32_t>(std::size(kComponentTypeNames))) return kComponentTypeNames[0];
  return kComponentTypeNames[index];
}

std::string DownloadProgressText(double percent, std::string_view name) {
  return fmt::format("{:.2f}% 正在下载{}，请稍候...", percent, name);
}

std::string InstallProgressText(std::string_view verb, std::string_view name) {
  return fmt::format("正在{}{}，请稍候...", verb, name);
}

std::string FailureText(int32_t install_ui, int32_t result_code) {
  if (install_ui == 1) return "安装失败，请重新尝试下载";
  if (result_code == 1 || result_code == 2 || result_code == 6) return "网络下载失败，请检查网络后重新安装";
  return "安装失败，请重试";
}

int ProgressBarValue(double percent) {
  if (!(percent > 0)) return 0;  // also NaN
  if (percent >= 100) return 100;
  return static_cast<int>(std::trunc(percent));
}

double AppDownloadPercent(double progress, double installer_share) {
  return progress * (1 - installer_share) * 100 + installer_share * 100;
}

}  // namespace installer
