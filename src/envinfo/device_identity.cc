/*
 * Loads the identity library on first use, reads one identity record through it and caches the
 * text for later calls. Query takes separate locks in turn: the cache, then initialisation, which
 * tries the module folder and then the program folder, then the record read. The library lock is
 * taken inside the last two steps, for loading and for symbol lookup. A failed initialisation or
 * an empty read leaves nothing cached, so the next Query tries again.
 */
#include "envinfo/device_identity.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/process.h"

namespace envinfo {
namespace {

constexpr const char* kLibraryName = "vorid.dll";
using InitFn = int (*)(const char* app_key, int zero, const char* empty1, const char* params, const char* empty2,
                       int flag);
using ReadFn = int (*)(const char* app_key, char* buffer, int size);

// Falls back to the program's folder when the loaded file holding this code cannot be found.
std::filesystem::path ThisModuleDir() {
  auto dir = platform::LoadedFileDirOf(reinterpret_cast<const void*>(&EncodeIdentityParams));
  return dir.empty() ? platform::CurrentExePath().parent_path() : dir;
}

}  // namespace

std::string EncodeIdentityParams(const std::map<std::string, std::string>& params) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) out += ",";
    first = false;
    out += "\"" + k + "\":\"";
    for (unsigned char c : v) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) out += fmt::format("\\u{:04x}", c);
          else out += static_cast<char>(c);
      }
    }
    out += "\"";
  }
  return out + "}";
}

DeviceIdentity::DeviceIdentity(std::filesystem::path module_dir, std::filesystem::path exe_dir)
    : module_dir_(std::move(module_dir)), exe_dir_(std::move(exe_dir)) {}

bool DeviceIdentity::Attempt(const std::filesystem::path& dir, const std::string& app_key, const std::string& params,
                             int flag) {
  std::lock_guard lock(lib_mu_);
  // Once a library is loaded, later attempts reuse it whatever `dir` is; only the first load looks
  // in `dir`.
  if (!lib_.loaded()) {
    std::filesystem::path file = dir / kLibraryName;
    std::error_code ec;
    if (dir.empty() || !std::filesystem::is_regular_file(file, ec)) return false;
    if (!lib_.Load(file)) return false;
  }
  auto init = reinterpret_cast<InitFn>(lib_.Symbol("a1"));
  if (!init) return false;
  if (init(app_key.c_str(), 0, "", params.c_str(), "", flag) != 0) return false;
  // The read below uses this key, the one that initialised the library, not the key of the current
  // Query call.
  kept_app_key_ = app_key;
  return true;
}

std::string DeviceIdentity::Query(const std::string& device_id, const std::string& app_key) {
  {
    std::lock_guard lock(cache_mu_);
    if (!cached_.empty()) return cached_;
  }
  bool ok;
  {
    std::lock_guard lock(init_mu_);
    if (!initialised_) {
      initialised_ = Attempt(module_dir_, app_key, EncodeIdentityParams({{"GUID", device_id}}), 1) ||
                     Attempt(exe_dir_, app_key, "", 0);
    }
    ok = initialised_;
  }
  if (!ok) return {};
  std::string text;
  {
    std::lock_guard lock(record_mu_);
    if (record_.empty()) {
      ReadFn read = nullptr;
      {
        std::lock_guard lib_lock(lib_mu_);
        read = reinterpret_cast<ReadFn>(lib_.Symbol("b"));
      }
      char buf[70] = {};
      // All 70 bytes are kept, and c_str below stops at the first zero byte, so the text is
      // whatever precedes it.
      if (read && read(kept_app_key_.c_str(), buf, 70) == 0) record_.assign(buf, sizeof buf);
    }
    text = std::string(record_.c_str());
  }
  std::lock_guard lock(cache_mu_);
  // An empty text is stored too, but the check at the top treats empty as uncached, so the next
  // call retries the read.
  cached_ = text;
  return cached_;
}

std::shared_ptr<DeviceIdentity> DeviceIdentity::BesideThisProgram() {
  return std::make_shared<DeviceIdentity>(ThisModuleDir(), platform::CurrentExePath().parent_path());
}

std::string DeviceIdentity::Query(ProductFacts& facts) { return Query(facts.DeviceId(), facts.AnalyticsAppKey()); }

}  // namespace envinfo
