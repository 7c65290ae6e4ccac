/*
 * Decides whether the installed product needs a repair and which components a repair reinstalls.
 * CheckInstalled reads every listed manifest, sets refused ones aside, and checks the accepted
 * ones' files; DescribeCheck, MisplacedEntries and PlanRepair all read that one result.
 * DecideRepair runs the quick size check at start-up and turns a damaged product into a repair.
 * RepairExitCode maps the run's result for a repair that was requested.
 */
#include "installer/engine/repair.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/logger.h"
#include "base/reg_helpers.h"
#include "base/text.h"
#include "installer/run/global_config.h"
#include "installer/engine/install_result.h"
#include "installer/engine/product_locations.h"

namespace installer {

bool InstalledCheck::AllIntact() const {
  // When a manifest was refused, its component's files were never judged, so the product is not
  // taken as intact.
  if (!refused.empty()) return false;
  return std::all_of(checks.begin(), checks.end(), [](const ComponentCheck& c) { return c.ok(); });
}

std::vector<std::string> InstalledCheck::Damaged() const {
  std::vector<std::string> out;
  for (const auto& c : checks)
    if (!c.ok()) out.push_back(c.component);
  return out;
}

InstalledCheck CheckInstalled(CheckDepth depth, const CheckProgress& progress) {
  InstalledCheck out;
  for (const std::string& name : ListManifests()) {
    ManifestRead r = ReadManifest(name);
    if (r.state == ManifestRead::State::kOk) out.manifests.push_back(std::move(*r.manifest));
    else out.refused.emplace_back(name, r.message);
  }
  // CheckComponents returns one result per manifest in their order, so checks[i] belongs to
  // manifests[i]; MisplacedEntries and PlanRepair index by that.
  out.checks = CheckComponents(out.manifests, depth, progress);
  return out;
}

std::vector<std::string> DescribeCheck(const InstalledCheck& check) {
  std::vector<std::string> lines;
  for (const auto& c : check.checks) {
    if (c.ok()) {
      lines.push_back(fmt::format("{}: {} files intact", c.component, c.files));
      continue;
    }
    std::string line = fmt::format("{}: {} of {} files differ:", c.component, c.findings.size(), c.files);
    // At most ten findings are named: 13 findings give ten paths followed by "and 3 more".
    const size_t shown = std::min<size_t>(c.findings.size(), 10);
    for (size_t i = 0; i < shown; ++i)
      line += fmt::format("{} {} ({})", i ? "," : "", c.findings[i].path, FileProblemName(c.findings[i].problem));
    if (shown < c.findings.size()) line += fmt::format(" and {} more", c.findings.size() - shown);
    lines.push_back(std::move(line));
  }
  for (const auto& [name, why] : check.refused) lines.push_back(fmt::format("{}: {}", name, why));
  return lines;
}

std::vector<std::filesystem::path> MisplacedEntries(const InstalledCheck& check, const std::string& component) {
  std::vector<std::filesystem::path> out;
  for (size_t i = 0; i < check.checks.size(); ++i) {
    if (check.checks[i].component != component) continue;
    for (const auto& f : check.checks[i].findings)
      if (f.problem == FileProblem::kNotRegular) out.push_back(check.manifests[i].root / f.path);
  }
  return out;
}

RepairPlan PlanRepair(const InstalledCheck& check, const std::vector<data::Component>& release) {
  RepairPlan plan;
  // A single refused manifest reinstalls every release component, since nothing is known about
  // that component's files.
  plan.full = !check.refused.empty();
  for (const auto& c : release) {
    std::string reason;
    auto m = std::find_if(check.manifests.begin(), check.manifests.end(),
                          [&](const ComponentManifest& x) { return x.component == c.name; });
    if (plan.full) {
      reason = fmt::format("a manifest was refused ({}): every component is set up again", check.refused.front().first);
    } else if (m == check.manifests.end()) {
      reason = "no manifest";
    } else if (!base::EqualsIgnoreCase(m->archive_md5, c.md5)) {
      reason = fmt::format("installed from archive {}, the release has {}", m->archive_md5, c.md5);
    } else if (!check.checks[static_cast<size_t>(m - check.manifests.begin())].ok()) {
      reason = "files differ from the manifest";
    } else {
      // A component from the same archive whose files are intact is left out of the plan.
      // Manifests of components absent from the release are never planned.
      continue;
    }
    plan.reinstall.push_back(c.name);
    plan.reasons.push_back(fmt::format("{}: {}", c.name, reason));
  }
  return plan;
}

double DecideRepair(GlobalConfig& config, ProductLocations& locations) {
  double quick_ms = -1;
  // The quick check runs only without a requested repair and for an installed product; -1 means it
  // did not run.
  if (!config.repair && locations.IsProductInstalled()) {
    const auto start = std::chrono::steady_clock::now();
    const InstalledCheck quick = CheckInstalled(CheckDepth::kSizes);
    quick_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    uint64_t files = 0;
    for (const auto& c : quick.checks) files += c.files;
    KLOG("quick check of the installed product: {} files of {} components in {:.1f} ms", files, quick.checks.size(), quick_ms);
    if (quick.AllIntact()) return quick_ms;
    const std::vector<std::string> lines = DescribeCheck(quick);
    for (const auto& line : lines) KLOG("quick check: {}", line);
    std::string damaged;
    for (const auto& c : quick.checks)
      if (!c.ok()) damaged += (damaged.empty() ? "" : ", ") + c.component;
    for (const auto& [name, why] : quick.refused) damaged += (damaged.empty() ? "" : ", ") + name;
    std::fprintf(stderr, "KelvaneInstaller.exe: the installed product is damaged (%s); repairing it\n", damaged.c_str());
    KLOG("the installed product is damaged ({}): repairing it instead of starting it", damaged);
    config.repair = true;
    // repair_after_check marks a repair chosen by this check, whose run result RepairExitCode
    // passes on unchanged.
    config.repair_after_check = true;
  }
  if (!config.repair) return quick_ms;
  // The product's own folders, wherever the person put them at its install.
  const std::string key = locations.ProductKey();
  if (base::reg::ValueExists(base::reg::kHKLM, key, "InstallPath")) config.install_dir = locations.InstallPath();
  if (base::reg::ValueExists(base::reg::kHKLM, key, "KelvaneData")) {
    // The download folder follows the data folder only while it is still the default below the old
    // one; a chosen folder is kept.
    const bool default_downloads = config.download_directory == config.data_dir / "Component";
    config.data_dir = locations.DataPath();
    if (default_downloads) config.download_directory = config.data_dir / "Component";
  }
  KLOG("repair of the product in {} (data {})", config.install_dir.string(), config.data_dir.string());
  // From here on IsProductInstalled returns false for the rest of the process.
  locations.TreatAsNotInstalled();
  return quick_ms;
}

InstallResult RepairExitCode(const GlobalConfig& config, InstallResult code) {
  if (!config.repair || config.repair_after_check) return code;
  if (code != InstallResult::kSuccess) {
    KLOG("repair failed, result {}", ToInt(code));
    return InstallResult::kRepairFailed;
  }
  // repair_outcome 1 and 2 become nothing-to-repair and repaired; any other value keeps the
  // success code.
  switch (config.repair_outcome.load()) {
    case 1: return InstallResult::kNothingToRepair;
    case 2: return InstallResult::kRepaired;
    default: return code;
  }
}

}  // namespace installer
