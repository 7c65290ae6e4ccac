// The firewall rule record. Linux has no per-program firewall rule, so the platform keeps
// the product's rules in a small JSON file (machine-wide, inside the sandbox when there is
// one); the add, update and remove logic of the installer runs against it unchanged.
// Safe across threads and processes (the file is locked while it is changed).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct FirewallRule {
  std::string name;
  std::string application_path;
  bool enabled = true;
  std::string action = "allow";
  std::string profiles = "all";
};

namespace firewall {
std::optional<FirewallRule> Find(const std::string& name);
// Adds a rule; false when one of that name exists or the record cannot be written.
bool Add(const FirewallRule& rule);
// Replaces the rule of that name; false when there is none.
bool Update(const FirewallRule& rule);
bool Remove(const std::string& name);
std::vector<FirewallRule> List();
}  // namespace firewall

}  // namespace platform
