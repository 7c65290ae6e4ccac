// Setup.exe of a demo component: installs the payload/ folder that sits next to it into the
// product's folder for its component kind, reading the same registry store as the
// installer, and records the arguments it was started with in setup_calls.jsonl of the
// product's temporary folder. component.json next to it names the component and the exit
// code to end with (non-zero to stand for a failing setup). A test that wants to interrupt
// an install right after a component's setup names the component in demo_setup_hold of the
// product's temporary folder: that setup then does its work, writes its pid to
// setup_held_<name> and waits to be killed.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/reg_helpers.h"
#include "installer/engine/product_locations.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using installer::ProductLocations;
using nlohmann::json;

int main(int argc, char** argv) {
  fs::path here = platform::CurrentExePath().parent_path();
  ProductLocations loc;  // this program's own
  loc.SetProductName("Kelvane");

  json manifest = json::parse(std::ifstream(here / "component.json"), nullptr, false);
  if (!manifest.is_object()) {
    std::cerr << "Setup.exe: component.json missing or damaged\n";
    return 2;
  }
  const std::string name = manifest.value("name", "");
  const int type = manifest.value("type", -1);
  const std::string version = manifest.value("version", "1.0.0.0");
  const int exit_code = manifest.value("exit_code", 0);

  json call = {{"component", name}, {"args", json::array()}};
  for (int i = 1; i < argc; ++i) call["args"].push_back(argv[i]);
  std::ofstream(loc.TempProductDir(installer::kTempRoot) / "setup_calls.jsonl", std::ios::app) << call.dump() << "\n";
  if (exit_code != 0) return exit_code;

  fs::path dest;
  if (type == installer::kComponentStore) {
    base::reg::WriteString(base::reg::kHKLM, loc.KeyPath(type), "Version", version);
    dest = loc.KindVersionDir(type);
    // The launcher and the uninstaller live beside the versioned folders.
    for (const char* f : {"KelvaneLauncher.exe", "Uninstall.exe"})
      fs::copy_file(here / f, loc.KindInstallDir(type) / f, fs::copy_options::overwrite_existing);
  } else {
    dest = loc.KindInstallDir(type);
    base::reg::WriteString(base::reg::kHKLM, loc.KeyPath(type), "Version", version);
  }
  std::error_code ec;
  fs::copy(here / "payload", dest, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::cerr << "Setup.exe: cannot install " << name << " into " << dest << ": " << ec.message() << "\n";
    return 1603;
  }
  std::cout << "Setup.exe: installed " << name << " " << version << " into " << dest.string() << "\n";
  const fs::path temp = loc.TempProductDir(installer::kTempRoot);
  std::string hold;
  std::getline(std::ifstream(temp / "demo_setup_hold"), hold);
  if (!name.empty() && hold == name) {
    const fs::path held = temp / ("setup_held_" + name);
    std::ofstream(held.string() + ".tmp") << getpid() << "\n";
    fs::rename(held.string() + ".tmp", held, ec);
    for (;;) pause();
  }
  return 0;
}
