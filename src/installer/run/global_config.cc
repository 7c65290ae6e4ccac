/*
 * Reads the install configuration (JSON carried by the executable or given with --from-source) and
 * the command line into GlobalConfig, and answers terminal requests such as help and version. Init
 * must run its steps in order: the package JSON first, then the default folders, then the command
 * line, so options override the package, and a relative --download-directory resolves against the
 * data folder already chosen. JSON reading is all-or-nothing and strict about integer ranges. When
 * the product is not installed yet, Init also writes the channel and the install source to the
 * machine registry.
 */
#include "installer/run/global_config.h"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/logger.h"
#include "base/reg_helpers.h"
#include "base/text.h"
#include "installer/engine/disk_volumes.h"
#include "installer/run/install_config_block.h"
#include "installer/engine/product_locations.h"

namespace installer {
using nlohmann::json;
using Type = OptionParser::Type;

namespace {

// Throws json::out_of_range with id 406, so ParseInstallConfig's json::exception handler turns it
// into its error text.
[[noreturn]] void OutOfRange(const json& value, const char* key) {
  throw json::out_of_range::create(406, fmt::format("value of {} out of range: {}", key, value.dump()), &value);
}

// Throws json::type_error with id 302, caught like any other JSON error.
[[noreturn]] void NotAnInteger(const json& value, const char* key) {
  throw json::type_error::create(302, fmt::format("value of {} is not an integer: {}", key, value.dump()), &value);
}

// Integers take an integral number or a boolean. A number with a fraction or an exponent is
// refused, like one that does not fit the field: either would change the value silently.
void ReadInt(const json& j, const char* key, int32_t& out) {
  // A missing key leaves out as it was, so the field keeps its default.
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_boolean()) {
    // true reads as 1 and false as 0.
    out = it->get<bool>() ? 1 : 0;
  } else if (it->is_number_float()) {
    NotAnInteger(*it, key);
  } else if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    // An unsigned value such as 3000000000 is past INT32_MAX and is refused rather than wrapped.
    if (v > static_cast<uint64_t>(INT32_MAX)) OutOfRange(*it, key);
    out = static_cast<int32_t>(v);
  } else if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    // A signed value below INT32_MIN, such as -3000000000, is refused the same way.
    if (v < INT32_MIN || v > INT32_MAX) OutOfRange(*it, key);
    out = static_cast<int32_t>(v);
  } else {
    out = it->get<int32_t>();  // throws type_error for anything but a number
  }
}

void ReadU64(const json& j, const char* key, uint64_t& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  // Unlike ReadInt, a boolean is refused here, as are strings, null, arrays and objects.
  if (!it->is_number()) throw json::type_error::create(302, std::string("type must be number, but is ") + it->type_name(), &*it);
  if (it->is_number_float()) NotAnInteger(*it, key);
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
  } else {
    const int64_t v = it->get<int64_t>();
    // A negative id such as -1 is refused instead of wrapping to 2^64 - 1.
    if (v < 0) OutOfRange(*it, key);
    out = static_cast<uint64_t>(v);
  }
}

void ReadString(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // get throws type_error when the value is not a string, for example a number.
  if (it != j.end()) out = it->get<std::string>();
}

}  // namespace

bool ParseInstallConfig(const std::string& text, InstallConfig& out, std::string& error) {
  // Filled in a local copy so that any exception leaves out untouched; a bad key rejects the whole
  // configuration.
  InstallConfig c;
  try {
    json j = json::parse(text);
    // A top-level array, string or number is refused before any key is read.
    if (!j.is_object()) throw json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
    ReadU64(j, "channel_id", c.channel_id);
    ReadU64(j, "build_id", c.build_id);
    ReadString(j, "source_trace", c.source_trace);
    ReadString(j, "version", c.version);
    ReadInt(j, "client_type", c.client_type);
    ReadString(j, "kelvane_main_version", c.main_version);
    ReadInt(j, "app_type", c.app_type);
    ReadString(j, "app_id", c.app_id);
    ReadString(j, "display_name", c.display_name);
    ReadInt(j, "auto_start_market", c.auto_start_market);
    ReadInt(j, "create_desktop_link", c.create_desktop_link);
    ReadInt(j, "create_start_menu_link", c.create_start_menu_link);
    ReadInt(j, "show_tray_icon", c.show_tray_icon);
    ReadString(j, "client_pseudo_protocol", c.client_pseudo_protocol);
    // Each element must be a string, or the whole parse fails.
    if (auto it = j.find("carousel_image_url"); it != j.end()) c.carousel_image_url = it->get<std::vector<std::string>>();
    ReadInt(j, "install_mode", c.install_mode);
    ReadInt(j, "pullup_type", c.pullup_type);
    ReadInt(j, "app_pullup_type", c.app_pullup_type);
    ReadInt(j, "install_priority", c.install_priority);
  } catch (const json::exception& e) {
    error = e.what();
    return false;
  }
  out = std::move(c);
  return true;
}

GlobalConfig& Config() { return base::Current<GlobalConfig>::Require("GlobalConfig"); }

GlobalConfig::GlobalConfig() {
  // Declared as 64-bit unsigned so channel ids past the int32 range are accepted.
  options_.Declare("force-channel", Type::kUint64);
  for (const char* name : {"mode", "pullup-type", "show-install-tips", "disable-self-update", "full-install",
                           "auto-start-market", "client-type", "create-desktop-link", "create-start-menu-link",
                           "show-tray-icon", "engine-type", "install-action", "install-ui", "app-install-mode",
                           "auto-authorize", "repair"})
    options_.Declare(name, Type::kInt32);
  for (const char* name : {"app-id", "from-source", "download-directory", "pseudo-protocol", "sdk-product"})
    options_.Declare(name, Type::kString);
}

void GlobalConfig::ParseArguments(int argc, const char* const* argv) {
  // Keeps every argument, the program name included.
  arguments_.assign(argv, argv + argc);
  options_.Parse(argc, argv);  // errors are ignored: unknown or bad options keep their defaults
}

void GlobalConfig::InitInstallConfig(const std::filesystem::path& exe_path) {
  // An option given on the command line replaces the configuration carried by the executable, and
  // the report source follows it.
  if (options_.Exist("from-source")) {
    install_source = base::SanitizeUtf8(options_.Get<std::string>("from-source"));
    report_source = install_source;
  } else {
    ReadInstallConfig(exe_path, *this);
  }
  KLOG("install source: {}", install_source);

  InstallConfig parsed;
  std::string error;
  // On failure the configuration fields keep their current values; the failure is only logged
  // together with the raw text.
  if (ParseInstallConfig(install_source, parsed, error)) {
    // Assigns only the InstallConfig part of this object; the run fields outside it stay as they
    // are.
    static_cast<InstallConfig&>(*this) = parsed;
  } else {
    KLOG("parse install json failed: {} raw: {}", error, install_source);
  }
  // Rebuilt from the URLs each time, so a second call does not leave duplicate items.
  carousel_items.clear();
  for (auto& url : carousel_image_url) carousel_items.push_back(CarouselItem{0, url, {}});
  if (!client_pseudo_protocol.empty()) {
    // Removes the first occurrence of the protocol text from the raw source, and the report source
    // then takes the shortened text.
    if (auto pos = install_source.find(client_pseudo_protocol); pos != std::string::npos) {
      install_source.erase(pos, client_pseudo_protocol.size());
      report_source = install_source;
    }
  }
}

void GlobalConfig::InitDefaultPaths(platform::VolumeSource& volumes) {
  // Must come before ParseCmd: a relative --download-directory resolves against data_dir set here
  // and then overrides the download_directory chosen here.
  DefaultDirs d = ChooseDefaultDirs(volumes);
  recommended_ssd_drive = d.recommended_ssd_volume;
  ssd_drives = d.ssd_volumes;
  install_dir = d.install_dir;
  data_dir = d.data_dir;
  download_directory = d.download_directory;
}

void GlobalConfig::ParseCmd() {
  const OptionParser& o = options_;
  // A value that does not convert (a channel past 2^64 - 1, a word where a number belongs)
  // leaves its field as it was; the log says which one was refused.
  for (const auto& [name, raw] : o.refused()) {
    // Long refused values are cut for the log, so a 100-character value shows its first 64
    // characters followed by "...".
    const std::string shown = raw.size() > 64 ? raw.substr(0, 64) + "..." : raw;
    if (name == "force-channel") {
      KLOG("[ForceChannel] refused: {} is not a channel id; channel stays {}", shown, channel_id);
    } else {
      KLOG("option --{} refused: {} is not a valid value", name, shown);
    }
  }
  if (o.Exist("force-channel")) {
    // Logs the channel from the package and then overrides it.
    uint64_t forced = o.Get<uint64_t>("force-channel");
    KLOG("[ForceChannel][Origin]:{} [Force]: {}", channel_id, forced);
    channel_id = forced;
  }
  auto int_opt = [&](const char* name, int32_t& field) {
    if (o.Exist(name)) field = o.Get<int32_t>(name);
  };
  auto bool_opt = [&](const char* name, bool& field) {
    // Any non-zero integer means true; for example --repair 2 turns repair on.
    if (o.Exist(name)) field = o.Get<int32_t>(name) != 0;
  };
  auto str_opt = [&](const char* name, std::string& field) {
    if (o.Exist(name)) field = o.Get<std::string>(name);
  };
  int_opt("pullup-type", pullup_type);
  int_opt("mode", install_mode);
  bool_opt("show-install-tips", show_install_tips);
  bool_opt("disable-self-update", disable_self_update);
  bool_opt("full-install", full_install);
  bool_opt("repair", repair);
  int_opt("auto-start-market", auto_start_market);
  int_opt("client-type", client_type);
  int_opt("create-desktop-link", create_desktop_link);
  int_opt("create-start-menu-link", create_start_menu_link);
  int_opt("show-tray-icon", show_tray_icon);
  str_opt("app-id", app_id);
  // --app-install-mode sets install_priority, the same field as the package's install_priority
  // key.
  int_opt("app-install-mode", install_priority);
  str_opt("pseudo-protocol", client_pseudo_protocol);
  int_opt("auto-authorize", auto_authorize);
  // Goes through SetDownloadDirectory so a relative value is checked and resolved rather than
  // taken as it stands.
  if (o.Exist("download-directory")) SetDownloadDirectory(o.Get<std::string>("download-directory"));
  int_opt("engine-type", engine_type);
  int_opt("install-action", install_action);
  int_opt("install-ui", install_ui);
  str_opt("sdk-product", sdk_product);
  KLOG("[PullupType]: {} [InstallMode]: {}", pullup_type, install_mode);
}

void GlobalConfig::SetDownloadDirectory(const std::string& value) {
  std::filesystem::path dir(value);
  // An absolute folder is used as given, with no check.
  if (dir.is_absolute()) {
    download_directory = dir;
    return;
  }
  // A relative folder lies inside the product's data folder (which a sandbox root holds),
  // never in whatever folder the installer was started from.
  std::filesystem::path resolved = (data_dir / dir).lexically_normal();
  // Example: with data_dir /opt/k/data, "dl/../cache" resolves to /opt/k/data/cache, whose
  // relative path "cache" is accepted; "../x" gives a relative path that starts with "..", and the
  // value is refused.
  std::filesystem::path inside = resolved.lexically_relative(data_dir);
  // A refused value leaves download_directory as it was, that is, the default or the package's
  // folder.
  if (value.empty() || data_dir.empty() || inside.empty() || *inside.begin() == "..") {
    KLOG("download directory {} refused: a relative folder must stay inside {}", value, data_dir.string());
    return;
  }
  KLOG("download directory {} resolved to {}", value, resolved.string());
  download_directory = resolved;
}

TerminalRequest FindTerminalRequest(int argc, const char* const* argv) {
  // Every argument from index 1 is checked, option values included, and the first match wins:
  // "--version --help" prints the version.
  for (int i = 1; i < argc; ++i) {
    // A null entry counts as an empty argument.
    const std::string_view arg = argv[i] ? argv[i] : "";
    if (arg == "--help" || arg == "-h") return TerminalRequest::kHelp;
    if (arg == "--version") return TerminalRequest::kVersion;
  }
  return TerminalRequest::kNone;
}

std::string CommandLineHelp() {
  struct Row {
    const char* option;
    const char* meaning;
  };
  // Keep in step with the declarations in GlobalConfig's constructor.
  static const Row rows[] = {
      {"--mode N", "2: silent install without a window; other values open the install window (default 0, or the "
                   "package's install_mode)"},
      {"--install-ui N", "1: the compact SDK window (default 0: the main window)"},
      {"--install-action N", "0: download and install; 1: download only; 2: install only (default 0)"},
      {"--force-channel N", "distribution channel (default 2000, or the package's channel_id)"},
      {"--app-id NAME", "package name of the app to hand over to after the install (default none)"},
      {"--app-install-mode N", "app install mode used by the windows and the store link (default 0)"},
      {"--sdk-product NAME", "the product that asked for the install; set means an SDK-started run (default none)"},
      {"--pseudo-protocol URL", "store link opened after the install (default none)"},
      {"--pullup-type N", "how the store is brought up after the install (default 1)"},
      {"--auto-start-market 0|1", "start the store after the install (default 1)"},
      {"--auto-authorize 0|1", "tick the authorisation option in advance (default 0)"},
      {"--create-desktop-link 0|1", "create the desktop shortcut (default 1)"},
      {"--create-start-menu-link 0|1", "create the applications-menu entry (default 1)"},
      {"--show-tray-icon 0|1", "the store shows its tray icon (default 1)"},
      {"--client-type N", "store client type; -1: none given (default -1)"},
      {"--engine-type N", "engine kind: selects components and is reported (default 0)"},
      {"--full-install 0|1", "install every component of the update answer (default 0)"},
      {"--repair 0|1", "check the installed product against what was installed and install again only the "
                       "components that differ (default 0)"},
      {"--disable-self-update 0|1", "skip the check for a newer installer (default 0)"},
      {"--show-install-tips 0|1", "show a notification when the install starts (default 0)"},
      {"--download-directory DIR", "where component archives are downloaded; a relative folder lies inside the "
                                   "data folder (default: the data folder's Component folder)"},
      {"--from-source JSON", "install configuration to use instead of the one carried by the installer"},
      {"--help", "print this text and exit"},
      {"--version", "print the installer's version and exit"},
  };
  std::string out =
      "usage: KelvaneInstaller.exe [--option VALUE | --option=VALUE]...\n"
      "Installs the Kelvane product. Options given on the command line override the install configuration.\n\n";
  // The option column is padded to 30 characters; a longer option pushes its meaning to the right.
  for (const Row& r : rows) out += fmt::format("  {:<30} {}\n", r.option, r.meaning);
  return out;
}

std::string PackageVersion(const std::filesystem::path& exe_path) {
  InstallConfig parsed;
  std::string error;
  // Reads only the block carried by the executable, never --from-source; a missing or unparsable
  // block gives InstallConfig's default version.
  if (auto text = ReadInstallBlock(exe_path); text && ParseInstallConfig(*text, parsed, error)) return parsed.version;
  return InstallConfig{}.version;
}

std::string QueryParameter(const std::string& url, const std::string& name) {
  // A pair is a name and a value, each one or more characters other than '?' and '&', so "rid="
  // with no value never matches.
  static const std::regex kPair("([^?&]+)=([^?&]+)");
  for (auto it = std::sregex_iterator(url.begin(), url.end(), kPair); it != std::sregex_iterator(); ++it)
    if ((*it)[1].str() == name) return (*it)[2].str();
  return {};
}

void GlobalConfig::ExtractRid() {
  // Without a protocol link, rid keeps its current value.
  if (!client_pseudo_protocol.empty()) rid = QueryParameter(client_pseudo_protocol, "rid");
}

void GlobalConfig::Init(platform::VolumeSource& volumes, const std::filesystem::path& exe_path) {
  // The order matters: package configuration, then default folders, then command-line overrides,
  // then rid from the final protocol link.
  InitInstallConfig(exe_path);
  InitDefaultPaths(volumes);
  ParseCmd();
  ExtractRid();
  KLOG("install version: {}", version);
  auto& loc = ProductLocations::Current();
  // The registry values are written only for a first install, so an installed product keeps the
  // channel and source it was installed with.
  if (!loc.IsProductInstalled()) {
    KLOG("set channel id: {}", channel_id);
    // Only the low 32 bits are stored; a channel of 2^32 + 5 is written as 5.
    base::reg::WriteNumber(base::reg::kHKLM, loc.ProductKey(), "ChannelId", static_cast<int64_t>(channel_id & 0xffffffffu));
    base::reg::WriteString(base::reg::kHKLM, loc.ProductKey(), "InstallSource", install_source);
  }
}

}  // namespace installer
