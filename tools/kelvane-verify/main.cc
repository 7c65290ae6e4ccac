// kelvane-verify: checks every file of the installed product against the manifest its install
// recorded, and changes nothing.
//
//   kelvane-verify [--json] [--sizes]
//
// Prints one line per component (and a progress line while it hashes, on a terminal), or with
// --json one report: {"ok", "components":[{"component","files","bytes","ok","findings":
// [{"path","problem"}]}], "refused":[{"component","message"}], "seconds"}. --sizes checks
// type, size and mode only (the installer's quick check), not the bytes.
// Exit status: 0 everything matches, 1 something differs or a manifest was refused, 2 no
// manifest at all (nothing to check against) or a usage error.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "base/current.h"
#include "installer/engine/repair.h"
#include "installer/engine/product_locations.h"

int main(int argc, char** argv) {
  bool as_json = false;
  bool sizes = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") as_json = true;
    else if (a == "--sizes") sizes = true;
    else {
      std::fprintf(stderr, "usage: kelvane-verify [--json] [--sizes]\n");
      return 2;
    }
  }
  installer::ProductLocations locations;
  locations.SetProductName("Kelvane");
  base::Current<installer::ProductLocations>::Scope scope(locations);

  const bool tty = !as_json && isatty(fileno(stderr));
  const auto start = std::chrono::steady_clock::now();
  auto progress = [&](uint64_t done, uint64_t total) {
    if (!tty) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "\r[kelvane-verify] %6.2f%%  %8.1f MiB of %.1f MiB  %.1f MiB/s   ",
                 total ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0,
                 static_cast<double>(done) / 1048576.0, static_cast<double>(total) / 1048576.0,
                 seconds > 0 ? static_cast<double>(done) / 1048576.0 / seconds : 0.0);
    std::fflush(stderr);
  };
  const installer::InstalledCheck check =
      installer::CheckInstalled(sizes ? installer::CheckDepth::kSizes : installer::CheckDepth::kHashes, progress);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (tty) std::fprintf(stderr, "\n");

  const bool none = check.manifests.empty() && check.refused.empty();
  const int status = none ? 2 : check.AllIntact() ? 0 : 1;
  if (as_json) {
    nlohmann::json report = {{"ok", status == 0}, {"components", nlohmann::json::array()},
                             {"refused", nlohmann::json::array()}, {"seconds", seconds},
                             {"manifests", installer::ManifestDir().string()}};
    for (const auto& c : check.checks) {
      nlohmann::json findings = nlohmann::json::array();
      for (const auto& f : c.findings) findings.push_back({{"path", f.path}, {"problem", installer::FileProblemName(f.problem)}});
      report["components"].push_back(
          {{"component", c.component}, {"files", c.files}, {"bytes", c.bytes}, {"ok", c.ok()}, {"findings", findings}});
    }
    for (const auto& [name, why] : check.refused) report["refused"].push_back({{"component", name}, {"message", why}});
    std::printf("%s\n", report.dump(2).c_str());
    return status;
  }
  if (none) {
    std::printf("no manifest in %s: nothing to check against\n", installer::ManifestDir().string().c_str());
    return status;
  }
  for (const auto& line : installer::DescribeCheck(check)) std::printf("%s\n", line.c_str());
  uint64_t bytes = 0;
  for (const auto& c : check.checks) bytes += c.bytes;
  std::printf("%s: %.1f MiB checked in %.2f s\n", status == 0 ? "everything matches" : "damaged",
              static_cast<double>(bytes) / 1048576.0, seconds);
  return status;
}
