// quick_check_bench [FILES] [ROUNDS]: the check a normal start of an installed product makes
// (type, size and mode of every file against its manifest), on a component of FILES files
// (default 10000, in folders of 100) recorded in a sandbox of its own. Prints each round's
// time, the median, and one RESULT line against the target of 100 ms. Also times the full
// check (every byte hashed) of the same files for comparison. Not a test.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/current.h"
#include "installer/engine/repair.h"
#include "installer/engine/product_locations.h"

namespace fs = std::filesystem;

namespace {
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}
}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  std::string tmpl = (fs::temp_directory_path() / "quick-check-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 2;
  const fs::path root = tmpl;
  setenv("KELVANE_ROOT", root.c_str(), 1);
  installer::ProductLocations loc;
  loc.SetProductName("Kelvane");
  base::Current<installer::ProductLocations>::Scope scope(loc);

  const fs::path dir = loc.KindInstallDir(installer::kComponentImage);
  for (int i = 0; i < files; ++i) {
    const fs::path f = dir / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".dat");
    fs::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary) << std::string(static_cast<size_t>(100 + i % 4000), static_cast<char>('a' + i % 26));
  }
  std::string error;
  auto manifest = installer::RecordComponent("Image", installer::kComponentImage, "1", "00000000000000000000000000000000", dir, &error);
  if (!manifest || !installer::WriteManifest(*manifest).ok()) {
    std::fprintf(stderr, "cannot record the component: %s\n", error.c_str());
    return 1;
  }
  // Wall time, and the process's CPU time (every thread's), which a machine busy with other
  // work changes less.
  auto cpu_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  std::vector<double> ms, cpu;
  uint64_t checked = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_ms();
    const installer::InstalledCheck check = installer::CheckInstalled(installer::CheckDepth::kSizes);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back(cpu_ms() - c0);
    if (!check.AllIntact() || check.checks.size() != 1) {
      std::fprintf(stderr, "the check found damage in an intact product\n");
      return 1;
    }
    checked = check.checks[0].files;
  }
  // Of which the manifest's read and parse alone.
  std::vector<double> read_ms;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& name : installer::ListManifests()) installer::ReadManifest(name);
    read_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(read_ms.begin(), read_ms.end());
  std::printf("of which reading the manifest (median): %.1f ms\n", read_ms[read_ms.size() / 2]);
  const auto t0 = std::chrono::steady_clock::now();
  installer::CheckInstalled(installer::CheckDepth::kHashes);
  const double full_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  std::printf("quick check of %llu files (manifest read included), %d rounds:", static_cast<unsigned long long>(checked), rounds);
  for (double m : ms) std::printf(" %.1f", m);
  std::sort(cpu.begin(), cpu.end());
  std::printf(" ms\nmedian %.1f ms (first %.1f ms), CPU time (median) %.1f ms; the full check of the same files %.1f ms; load %s\n",
              median, ms[0], cpu[cpu.size() / 2], full_ms, LoadAverage().c_str());
  std::printf("RESULT quick_check_%d_files ratio=%.2f target=1.00 kelvane=%.1fms peer=100ms verdict=%s\n", files, median / 100.0, median,
              median < 100.0 ? "met" : "not_met");
  fs::remove_all(root);
  return 0;
}
