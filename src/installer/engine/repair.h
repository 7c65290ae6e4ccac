// The repair of an installed product: check every component's files against its manifest,
// then, with the release the update service names, choose the components whose archive is
// fetched (or taken from the cache) and set up again. A component is set up again when its
// files differ from its manifest, when it has no manifest (a product installed before
// manifests were kept, or a setup that was interrupted), or when the release carries another
// archive than the one it was installed from. A manifest that fails its checks (not ours, a
// link, bad JSON) says nothing can be trusted: every component is set up again.
// Plain values and functions; safe from any thread (the check hashes on its own pool).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "installer/engine/install_result.h"
#include "installer/engine/manifest.h"
#include "net/update_data.h"

namespace installer {

// What the manifests of the product say about its files now.
struct InstalledCheck {
  std::vector<ComponentManifest> manifests;  // those that could be read
  std::vector<ComponentCheck> checks;        // one per manifest, same order
  std::vector<std::pair<std::string, std::string>> refused;  // component, why its manifest was refused
  bool AllIntact() const;
  // Components whose files differ from their manifest.
  std::vector<std::string> Damaged() const;
};
// Reads every manifest of the product and checks the files (sizes only, or every byte).
InstalledCheck CheckInstalled(CheckDepth depth, const CheckProgress& progress = {});
// One line per component for the log and the terminal ("Image: 1 of 3 files differ:
// payload/system.img (wrong size)"), and one per refused manifest.
std::vector<std::string> DescribeCheck(const InstalledCheck& check);

// The entries of `component` that the check found where a regular file belongs but that are
// not one (a link, a folder, a device): a setup copying over them would follow a link out of
// the product's folder, so they go before it runs again. Absolute paths.
std::vector<std::filesystem::path> MisplacedEntries(const InstalledCheck& check, const std::string& component);

struct RepairPlan {
  // Names of the release's components to set up again, in the release's order.
  std::vector<std::string> reinstall;
  // Why each of them is set up again (one line each, same order).
  std::vector<std::string> reasons;
  bool full = false;  // every component, because a manifest was refused
};
RepairPlan PlanRepair(const InstalledCheck& check, const std::vector<data::Component>& release);

class GlobalConfig;
class ProductLocations;
// At the start of a run (before the single-instance lock): an installed product whose files
// have the wrong size or are missing (the quick check) turns the run into a repair, said on
// stderr and in the log. A repair run counts the product as not installed from then on and
// installs into the product's own folders. Returns the quick check's time in milliseconds
// (-1 when none ran).
double DecideRepair(GlobalConfig& config, ProductLocations& locations);
// The exit code of a --repair run whose task ended with `code` (a quick check's repair keeps
// the run's code).
InstallResult RepairExitCode(const GlobalConfig& config, InstallResult code);

}  // namespace installer
