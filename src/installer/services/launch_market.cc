/*
 * Builds store pseudo-protocol URLs from the run's config and opens the store with one. It goes
 * over IPC when the store is running, otherwise it starts the store's executable as the desktop
 * user. PullUpStore chooses the URL and reports whether the launch worked.
 */
#include "installer/services/launch_market.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/text.h"
#include "installer/engine/command_line.h"
#include "installer/run/global_config.h"
#include "installer/services/installer_events.h"
#include "installer/engine/product_locations.h"
#include "ipc/messages.h"
#include "ipc/messenger.h"
#include "ipc/process_types.h"
#include "platform/process.h"

namespace installer {
using nlohmann::json;

namespace {
// Returns the member as JSON text (ipc::CompactJson), not a decoded value; an empty or unparsable
// source, a non-object or a missing key all give an empty string.
std::string ObjectMember(const std::string& source, const char* key) {
  if (source.empty()) return {};
  try {
    json j = json::parse(source);
    if (j.is_object() && j.contains(key)) return ipc::CompactJson(j[key]);
  } catch (const json::exception& e) {
    KLOG("json parse fail, message: {}", e.what());
  }
  return {};
}
}  // namespace

std::string GetExtraInfo() { return ObjectMember(Config().install_source, "extra_info"); }
std::string GetReportInfo() { return ObjectMember(Config().install_source, "report_info"); }

// Parses that text again: a string apk_channel comes back unquoted, any other value as JSON text.
std::string GetApkChannel() {
  std::string extra = GetExtraInfo();
  if (extra.empty()) return {};
  try {
    json j = json::parse(extra);
    if (j.is_object() && j.contains("apk_channel")) {
      auto& v = j["apk_channel"];
      return v.is_string() ? v.get<std::string>() : ipc::CompactJson(v);
    }
  } catch (const json::exception& e) {
    KLOG("json parse fail, message: {}", e.what());
  }
  return {};
}

// Keeps letters, digits and the four listed marks, and encodes every other byte as upper-case %XX,
// e.g. "a b" becomes "a%20b"; multi-byte UTF-8 gives one escape per byte.
std::string PercentEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string WindowActiveUrl() {
  auto& c = Config();
  return fmt::format("kelvane://client/windowActive?zeb_downloader_channel_id={}&report_info={}&silent={}&client_type={}",
                     c.channel_id, PercentEncode(GetReportInfo()), c.pullup_type == 2 ? 1 : 0, c.client_type);
}

std::string CallAppAutoAdaptiveEnvUrl() {
  auto& c = Config();
  // silent is 1 for pullup type 2 or install priority 1, else 0; app_pullup_type 2 maps to 1,
  // anything else to 0.
  int silent = c.pullup_type == 2 ? 1 : c.install_priority == 1 ? 1 : 0;
  return fmt::format(
      "kelvane://app/callAppAutoAdaptiveEnv?zeb_downloader_channel_id={}&pkgname={}&game_type={}&extra_info={}&report_info={}"
      "&silent={}&app_pullup_type={}&client_type={}",
      c.channel_id, c.app_id, c.app_type, PercentEncode(GetExtraInfo()), PercentEncode(GetReportInfo()), silent,
      c.app_pullup_type == 2 ? 1 : 0, c.client_type);
}

// Here silent is always 1 and apk_channel goes in without percent-encoding.
std::string InstallAndNoticeDownloaderUrl() {
  auto& c = Config();
  return fmt::format(
      "kelvane://app/installAndNoticeDownloader?zeb_downloader_channel_id={}&pkgname={}&game_type={}&apk_channel={}&silent=1"
      "&client_type={}",
      c.channel_id, c.app_id, c.app_type, GetApkChannel(), c.client_type);
}

bool LaunchMarketEx(const std::string& protocol_string) {
  auto& c = Config();
  // IPC is tried only while a process with the store's executable name runs; a failed send falls
  // through to starting the executable.
  if (!platform::FindProcessesByExeName("KelvaneStore.exe", /*ignore_case=*/true).empty()) {
    auto& m = ipc::Messenger::Current();
    auto packet = m.NewPacket(ipc::kTypeAppStore, ipc::kMsgPseudoProtocol, json{{"content", protocol_string}}, true);
    if (ipc::Send(*packet, {ipc::SendNamespace::kGlobal})) return true;
    KLOG("ipc pseudo protocol fail, protocol_string: {}", protocol_string);
  }
  ArgumentMap args{{"from", "1002"}, {"pseudo-protocol", protocol_string}};
  // Any pullup type other than 1 adds a valueless silent switch.
  if (c.pullup_type != 1) args["silent"] = "";
  const std::string line = BuildCommandLine(args);
  auto store = ProductLocations::Current().KindVersionDir(kComponentStore) / "KelvaneStore.exe";
  // The store is the person's program: an elevated installer starts it as them.
  auto r = platform::StartForDesktopUser(store, SplitCommandLine(line));
  // A failed start is logged with the platform error; on success the call returns without waiting
  // for the store.
  if (!r.started) {
    KLOG("execute store fail, error_code: {}, protocol_string: {}", r.error, protocol_string);
    return false;
  }
  return true;
}

bool PullUpStore(bool app_install_variant) {
  auto& c = Config();
  // A configured client pseudo-protocol overrides both built URLs.
  std::string url = !c.client_pseudo_protocol.empty() ? c.client_pseudo_protocol
                    : app_install_variant             ? CallAppAutoAdaptiveEnvUrl()
                                                      : WindowActiveUrl();
  bool ok = LaunchMarketEx(url);
  ReportLaunchStore(ok, url);
  return ok;
}

}  // namespace installer
