// The run configuration: everything that shapes one run of the installer — the install
// configuration (from the block appended to the executable or --from-source), the command
// line and the default directories. Filled in layers (defaults → install
// configuration JSON → default paths → command line) on the UI thread before other threads
// start. The run's result is not here: it is the run's RunRecord (installer/run/run_record.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "installer/run/option_parser.h"

namespace platform {
class VolumeSource;
}

namespace installer {

struct CarouselItem {
  int state = 0;
  std::string url;
  std::filesystem::path local_path;
};

// The part that the install configuration JSON fills; every field always holds a value.
struct InstallConfig {
  uint64_t channel_id = 2000;
  uint64_t build_id = 0;
  std::string source_trace;
  std::string version = "1.0.0.0";
  int32_t client_type = -1;
  std::string main_version = "1.0.0.0";
  int32_t app_type = 0;
  std::string app_id;
  std::string display_name;
  int32_t auto_start_market = 1;
  int32_t create_desktop_link = 1;
  int32_t create_start_menu_link = 1;
  int32_t show_tray_icon = 1;
  int32_t auto_authorize = 0;
  std::string client_pseudo_protocol;
  std::vector<std::string> carousel_image_url;
  int32_t install_mode = 0;
  int32_t pullup_type = 1;
  int32_t app_pullup_type = 0;
  int32_t install_priority = 0;
};

// Reads the install configuration keys present in `json_text` into a default-filled record.
// Returns false (with the parser's error text) when the text is not JSON or a key has the
// wrong type; then nothing of it should be used.
bool ParseInstallConfig(const std::string& json_text, InstallConfig& out, std::string& error);

class GlobalConfig : public InstallConfig {
 public:
  // Command-line-only part.
  bool full_install = false;
  bool disable_self_update = false;
  bool show_install_tips = false;
  std::filesystem::path download_directory;
  std::string sdk_product;
  int32_t install_ui = 0;
  int32_t engine_type = 0;
  int32_t install_action = 0;
  // --repair 1, or a normal start that found the installed product damaged: check the
  // product's files and set up again only the components that differ.
  bool repair = false;
  bool repair_after_check = false;  // the start's quick check asked for the repair
  // What the repair's task did: 0 not yet or not a repair, 1 nothing to repair, 2 repaired.
  std::atomic<int32_t> repair_outcome{0};

  // Derived and run-time part.
  std::string install_source;
  std::string report_source;
  std::string rid;
  std::string recommended_ssd_drive;
  std::vector<std::string> ssd_drives;
  std::filesystem::path install_dir;
  std::filesystem::path data_dir;
  std::vector<CarouselItem> carousel_items;
  bool authorize_checked = false;
  bool desktop_link_touched = false;
  int64_t duration = 0;    // 100-ns units
  int64_t start_time = 0;  // 100-ns units
  std::string experiment_id;

  GlobalConfig();
  GlobalConfig(const GlobalConfig&) = delete;
  GlobalConfig& operator=(const GlobalConfig&) = delete;

  // Parses the process arguments (done once at start-up by the entry point).
  void ParseArguments(int argc, const char* const* argv);
  // Completes the record: install configuration, default paths, command line, "rid", then the
  // log lines and the registry writes of an installer run. `volumes` picks the default
  // directories; `exe_path` is where the appended block is read from.
  void Init(platform::VolumeSource& volumes, const std::filesystem::path& exe_path);

  void InitInstallConfig(const std::filesystem::path& exe_path);
  void InitDefaultPaths(platform::VolumeSource& volumes);
  // Command-line overrides. A relative --download-directory is taken inside data_dir (a
  // value that would leave it is refused with a log line and the default stays).
  void ParseCmd();
  void ExtractRid();

  const OptionParser& options() const { return options_; }
  const std::vector<std::string>& arguments() const { return arguments_; }

 private:
  void SetDownloadDirectory(const std::string& value);

  OptionParser options_;
  std::vector<std::string> arguments_;
};

// The run's record. The process object owns it and registers it as the current one
// (base::Current) for its lifetime, because it is read in nearly every function of the
// stages and front ends; aborts when no owner registered one.
GlobalConfig& Config();

// What a person on a terminal asks for before any run starts: --help (or -h) and --version.
enum class TerminalRequest { kNone, kHelp, kVersion };
TerminalRequest FindTerminalRequest(int argc, const char* const* argv);
// The options, each with what it does and its default, for --help.
std::string CommandLineHelp();
// The version of this install package from the configuration block of `exe_path`, else the
// built-in "1.0.0.0".
std::string PackageVersion(const std::filesystem::path& exe_path);

// The name=value pairs of a URL's query, searched with ([^?&]+)=([^?&]+).
std::string QueryParameter(const std::string& url, const std::string& name);

}  // namespace installer
