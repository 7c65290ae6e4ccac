// kelvane-demo-release: builds the demo release that kelvane-services serves.
//
//   kelvane-demo-release OUT --bin DIR [--version V] [--runtime-mb N] [--image-mb N]
//                        [--store-mb N] [--setup-exit NAME=CODE] [--store-only]
//
// OUT receives one 7z archive per component (<name>.7z) and release.json:
//   {"version": V, "components": [{"name", "type", "version", "file", "size", "md5"}]}
// Each archive holds the component's Setup.exe (from DIR), component.json (what the setup
// installs and the exit code it ends with) and its payload/ folder. The store component
// (type 1) also carries KelvaneLauncher.exe, Uninstall.exe, resources/icon/apk.ico and the
// store programs KelvaneStore.exe and Kelvane.exe; with --store-mb it also carries
// payload/store.bin of that size, and its archive is then stored uncompressed like the others.
#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/hash.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One file to put into a 7z archive; `executable` decides between mode 0755 and 0644.
struct Entry {
  std::string path;      // inside the archive
  std::string data;      // file content
  bool executable = false;
};

// If the file cannot be opened, nothing is inserted and an empty string is returned, so a missing
// program ends up as an empty archive entry.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Deterministic bytes that do not compress: what real runtimes and images look like.
std::string Payload(size_t bytes, uint32_t seed) {
  // Bytes are filled eight at a time from a 64-bit Mersenne Twister; a tail shorter than eight
  // stays zero (4096 has none, since 4096 = 512×8). The same seed always gives the same bytes.
  std::string out(bytes, '\0');
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    uint64_t v = rng();
    memcpy(&out[i], &v, 8);
  }
  return out;
}

bool Write7z(const fs::path& file, const std::vector<Entry>& entries, bool compress) {
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  // The 7z writer uses lzma2 at level 1 when `compress` is set; otherwise entries are stored as
  // they are.
  archive_write_set_format_option(a, "7zip", "compression", compress ? "lzma2" : "store");
  if (compress) archive_write_set_format_option(a, "7zip", "compression-level", "1");
  if (archive_write_open_filename(a, file.c_str()) != ARCHIVE_OK) {
    std::cerr << "cannot write " << file << ": " << archive_error_string(a) << "\n";
    archive_write_free(a);
    return false;
  }
  bool ok = true;
  for (auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    archive_entry_set_filetype(en, AE_IFREG);
    archive_entry_set_perm(en, e.executable ? 0755 : 0644);
    // Every entry gets the same fixed modification time, whenever the tool runs.
    archive_entry_set_mtime(en, 1700000000, 0);
    if (archive_write_header(a, en) != ARCHIVE_OK ||
        archive_write_data(a, e.data.data(), e.data.size()) != static_cast<la_ssize_t>(e.data.size())) {
      std::cerr << "cannot add " << e.path << ": " << archive_error_string(a) << "\n";
      ok = false;
    }
    archive_entry_free(en);
    // The first entry that fails stops the loop, but the archive is still closed and freed below.
    if (!ok) break;
  }
  // Closing finishes the archive, so a failed close also makes the result false.
  if (archive_write_close(a) != ARCHIVE_OK) ok = false;
  archive_write_free(a);
  return ok;
}

int Usage() {
  std::cerr << "usage: kelvane-demo-release OUT --bin DIR [--version V] [--runtime-mb N] [--image-mb N]\n"
               "                            [--store-mb N] [--setup-exit NAME=CODE] [--store-only]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  fs::path out = argv[1];
  fs::path bin;
  std::string version = "5.1.0.100";
  double runtime_mb = 4, image_mb = 8, store_mb = 0;
  bool store_only = false;
  std::map<std::string, int> setup_exit;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the following argument by advancing `i`, and gives "" when none is left.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--bin") bin = next();
    else if (a == "--version") version = next();
    else if (a == "--runtime-mb") runtime_mb = std::stod(next());
    else if (a == "--image-mb") image_mb = std::stod(next());
    else if (a == "--store-mb") store_mb = std::stod(next());
    else if (a == "--store-only") store_only = true;
    else if (a == "--setup-exit") {
      std::string v = next();
      auto eq = v.find('=');
      if (eq == std::string::npos) return Usage();
      // The text before '=' names a component and the rest is its exit code, for example
      // "--setup-exit Image=1603" maps Image to 1603.
      setup_exit[v.substr(0, eq)] = std::stoi(v.substr(eq + 1));
    } else return Usage();
  }
  // Only Setup.exe is required; the other programs are read later and come out empty if absent.
  if (bin.empty() || !fs::exists(bin / "Setup.exe")) {
    std::cerr << "kelvane-demo-release: --bin must name the folder with Setup.exe\n";
    return 2;
  }
  fs::create_directories(out);

  struct Component {
    std::string name;
    int type;
    std::string version;
    std::vector<Entry> files;
    bool compress;
  };
  auto manifest = [&](const std::string& name, int type, const std::string& v) {
    // Components without a `--setup-exit` entry end with exit code 0; the `count` check keeps
    // `operator[]` from adding such names to the map.
    json m = {{"name", name}, {"type", type}, {"version", v}, {"exit_code", setup_exit.count(name) ? setup_exit[name] : 0}};
    return Entry{"component.json", m.dump(2) + "\n", false};
  };
  auto program = [&](const std::string& name, const std::string& in_archive) {
    return Entry{in_archive, ReadFile(bin / name), true};
  };

  std::vector<Component> comps;
  {
    // The store archive is compressed unless `--store-mb` adds the incompressible `store.bin`, in
    // which case it is stored like the others.
    Component store{"KelvaneStore", 1, version, {}, store_mb <= 0};
    store.files.push_back(manifest(store.name, 1, version));
    store.files.push_back(program("Setup.exe", "Setup.exe"));
    store.files.push_back(program("KelvaneLauncher.exe", "KelvaneLauncher.exe"));
    store.files.push_back(program("Uninstall.exe", "Uninstall.exe"));
    // Seed 7 fills the icon, and seeds 1, 2 and 3 fill the store, runtime and image payloads, so
    // each file gets different bytes.
    store.files.push_back(Entry{"resources/icon/apk.ico", Payload(4096, 7), false});
    // The store itself: the stand-in store when it is built, else a placeholder that exits.
    if (fs::exists(bin / "KelvaneStore.exe"))
      store.files.push_back(program("KelvaneStore.exe", "payload/KelvaneStore.exe"));
    else
      store.files.push_back(Entry{"payload/KelvaneStore.exe", "#!/bin/sh\nexit 0\n", true});
    // The launcher program is packed a second time as payload/Kelvane.exe, so the installed
    // Kelvane.exe is the launcher.
    store.files.push_back(program("KelvaneLauncher.exe", "payload/Kelvane.exe"));
    store.files.push_back(Entry{"payload/resources/store.txt", "Kelvane store " + version + "\n", false});
    if (store_mb > 0)
      store.files.push_back(Entry{"payload/store.bin", Payload(static_cast<size_t>(store_mb * 1048576), 1), false});
    comps.push_back(store);
  }
  // `--store-only` leaves out the runtime and image components, so release.json then lists only
  // the store.
  if (!store_only) {
    Component runtime{"KelvaneBox", 2, "2.4.0.7", {}, false};
    runtime.files.push_back(manifest(runtime.name, 2, runtime.version));
    runtime.files.push_back(program("Setup.exe", "Setup.exe"));
    runtime.files.push_back(Entry{"payload/runtime.bin", Payload(static_cast<size_t>(runtime_mb * 1048576), 2), false});
    comps.push_back(runtime);
    Component image{"Image", 3, "12.0.1", {}, false};
    image.files.push_back(manifest(image.name, 3, image.version));
    image.files.push_back(program("Setup.exe", "Setup.exe"));
    image.files.push_back(Entry{"payload/system.img", Payload(static_cast<size_t>(image_mb * 1048576), 3), false});
    comps.push_back(image);
  }

  json release = {{"version", version}, {"components", json::array()}};
  for (auto& c : comps) {
    fs::path file = out / (c.name + ".7z");
    // One failed archive ends the run with 1 before release.json is written.
    if (!Write7z(file, c.files, c.compress)) return 1;
    // Size and MD5 are taken from the finished archive file, and `file` is just its name inside
    // OUT.
    release["components"].push_back({{"name", c.name},
                                     {"type", c.type},
                                     {"version", c.version},
                                     {"file", file.filename().string()},
                                     {"size", fs::file_size(file)},
                                     {"md5", *base::Md5FileHex(file)}});
  }
  // release.json is written only after every archive has been built and added.
  std::ofstream(out / "release.json") << release.dump(2) << "\n";
  std::cout << "release " << version << " with " << comps.size() << " components in " << out.string() << "\n";
  return 0;
}
