/*
 * Keeps the firewall rules as a JSON array in a file under the system data directory. Find and
 * List load the file without taking the lock. Add, Update and Remove go through Locked, which
 * holds an exclusive flock on a sibling .lock file across load, change and save, so writers in
 * different threads or processes take turns. A missing or unparsable file reads as no rules.
 */
#include "platform/firewall.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/owned_files.h"
#include "platform/shell_folders.h"

namespace platform::firewall {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {
fs::path RecordFile() { return SystemDataDir() / "kelvane" / "firewall.json"; }

std::vector<FirewallRule> Load(const fs::path& file) {
  std::vector<FirewallRule> rules;
  std::ifstream in(file);
  if (!in) return rules;
  // With exceptions off, bad JSON parses to a discarded value instead of throwing; that value is
  // not an array, so the record reads as empty.
  json j = json::parse(in, nullptr, false);
  if (!j.is_array()) return rules;
  for (auto& r : j) {
    if (!r.is_object()) continue;
    FirewallRule f;
    f.name = r.value("name", "");
    f.application_path = r.value("application_path", "");
    f.enabled = r.value("enabled", true);
    f.action = r.value("action", "allow");
    f.profiles = r.value("profiles", "all");
    // Entries that are not objects, or that have no name, are dropped; missing fields take the
    // same defaults as FirewallRule.
    if (!f.name.empty()) rules.push_back(f);
  }
  return rules;
}

bool Save(const fs::path& file, const std::vector<FirewallRule>& rules) {
  json j = json::array();
  for (auto& f : rules)
    j.push_back({{"name", f.name}, {"application_path", f.application_path}, {"enabled", f.enabled},
                 {"action", f.action}, {"profiles", f.profiles}});
  // The whole record is written again, pretty-printed with a two-space indent and a final newline,
  // with mode 0644.
  return ReplaceFile(file, j.dump(2) + "\n", 0644);
}

// Runs fn on the rule list with the record locked; writes back when fn says so.
bool Locked(const std::function<bool(std::vector<FirewallRule>&, bool& changed)>& fn) {
  fs::path file = RecordFile();
  std::error_code ec;
  // Errors are ignored here; a directory that cannot be made shows up as a failed open of the lock
  // file or a failed save.
  fs::create_directories(file.parent_path(), ec);
  fs::path lock = file;
  lock += ".lock";
  // The lock is taken on a separate file, not on the record; O_NOFOLLOW refuses a link at the
  // lock's name.
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::flock(fd, LOCK_EX);
  auto rules = Load(file);
  bool changed = false;
  // fn returns whether the operation succeeded and sets changed when the list must be written
  // back; a false result never writes.
  bool ok = fn(rules, changed);
  if (ok && changed) ok = Save(file, rules);
  ::close(fd);
  return ok;
}
}  // namespace

std::optional<FirewallRule> Find(const std::string& name) {
  for (auto& r : Load(RecordFile()))
    if (r.name == name) return r;
  return std::nullopt;
}

std::vector<FirewallRule> List() { return Load(RecordFile()); }

bool Add(const FirewallRule& rule) {
  // Adding a name that already exists is refused, so Add never creates a second rule with that
  // name.
  return Locked([&](std::vector<FirewallRule>& rules, bool& changed) {
    for (auto& r : rules)
      if (r.name == rule.name) return false;
    rules.push_back(rule);
    changed = true;
    return true;
  });
}

bool Update(const FirewallRule& rule) {
  return Locked([&](std::vector<FirewallRule>& rules, bool& changed) {
    for (auto& r : rules)
      if (r.name == rule.name) {
        // Only the first rule of that name is replaced.
        r = rule;
        changed = true;
        return true;
      }
    return false;
  });
}

bool Remove(const std::string& name) {
  return Locked([&](std::vector<FirewallRule>& rules, bool& changed) {
    auto n = std::erase_if(rules, [&](const FirewallRule& r) { return r.name == name; });
    // Removes every rule with that name; removing a name that is absent returns false and writes
    // nothing.
    changed = n > 0;
    return changed;
  });
}

}  // namespace platform::firewall
