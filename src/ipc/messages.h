// Message ids of the product's packets and the records they carry: the store's app state and
// install control (received by the installer), and the install state report (sent to the SDK
// host). FromJson checks required keys and types; records are plain values.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace ipc {

inline constexpr int32_t kMsgQuery = 9999;              // body {"query_id", "data"}
inline constexpr int32_t kMsgPseudoProtocol = 10003;    // installer -> store {"content": url}
inline constexpr int32_t kMsgAppState = 50001;          // store -> installer
inline constexpr int32_t kMsgInstallControl = 50002;    // store -> installer
inline constexpr int32_t kMsgInstallState = 80001;      // installer -> SDK host
inline constexpr int32_t kQueryTakeOver = 50001;        // installer -> installer downloader

struct AppState {
  std::string app_id, state, progress, completed_size, total_size, download_speed;
  bool is_installing_engine = false;
  std::optional<int64_t> app_type;
  std::optional<std::string> engine_name;

  nlohmann::json ToJson() const;
  static std::optional<AppState> FromJson(const nlohmann::json& j, std::string* error = nullptr);
};

struct InstallControl {
  enum Code : int32_t { kResume = 0, kPause = 1, kStop = 2 };
  int32_t code = kResume;
  std::optional<std::string> app_id;
  std::optional<std::string> source;

  nlohmann::json ToJson() const;
  static std::optional<InstallControl> FromJson(const nlohmann::json& j, std::string* error = nullptr);
};

struct InstallStateReport {
  std::string pkgname, actual_pkgname, percent, status, completed_length, total_length, download_speed;
  bool engine_progress = false;
  std::optional<std::string> engine_name;
  std::optional<int64_t> game_type;
  std::optional<bool> installing_market;
  std::optional<std::string> source;
  std::optional<int64_t> code;
  std::optional<int64_t> notify_source;
  std::optional<std::string> recommend_id;
  struct ProgressInfo {
    double percent = 0;
    uint64_t completed_length = 0, total_length = 0, download_speed = 0;
  };
  std::optional<ProgressInfo> progress_info;
  std::optional<bool> first_launch;

  // Keys "pkgname", "actualPkgname", "percent", "status", "completedLength", "totalLength",
  // "downloadSpeed", "engineProgress", then the optional ones that are set.
  nlohmann::json ToJson() const;
  static std::optional<InstallStateReport> FromJson(const nlohmann::json& j, std::string* error = nullptr);
};

}  // namespace ipc
