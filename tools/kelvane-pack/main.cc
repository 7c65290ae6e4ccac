// kelvane-pack: the distributor's packager. Copies an installer executable and appends the
// install configuration block (JSON padded with NULs, then the trailer with its MD5).
#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "installer/run/install_config_block.h"

namespace fs = std::filesystem;

// Prints the usage text to stderr and returns 2, the exit code main uses for every malformed
// command line.
static int Usage() {
  std::cerr << "usage: kelvane-pack INPUT OUTPUT (--json TEXT | --json-file FILE) [--pad-to BYTES]\n"
               "Copies INPUT to OUTPUT and appends the install configuration block.\n"
               "--pad-to pads the JSON area with NUL bytes to BYTES (default 1024, at least the JSON's size).\n";
  return 2;
}

// Options after INPUT and OUTPUT may come in any order, and a later --json or --json-file replaces
// an earlier one. A flag with no value after it falls through to the final else and ends in usage.
int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  fs::path input = argv[1], output = argv[2];
  std::string json;
  bool have_json = false;
  // Default size of the JSON area. BuildInstallBlock is later given the larger of this and the
  // JSON's length, so longer text is never cut.
  size_t pad_to = 1024;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json" && i + 1 < argc) {
      json = argv[++i];
      have_json = true;
    } else if (a == "--json-file" && i + 1 < argc) {
      std::ifstream f(argv[++i], std::ios::binary);
      if (!f) {
        std::cerr << "kelvane-pack: cannot read " << argv[i] << "\n";
        return 1;
      }
      std::stringstream ss;
      ss << f.rdbuf();
      json = ss.str();
      have_json = true;
    } else if (a == "--pad-to" && i + 1 < argc) {
      const std::string v = argv[++i];
      // from_chars takes no sign or leading space, and the end-pointer check rejects trailing text
      // such as "1k", so only a plain decimal count passes.
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), pad_to);
      // The block's length field is 32 bits wide.
      if (v.empty() || ec != std::errc() || p != v.data() + v.size() || pad_to > UINT32_MAX) {
        std::cerr << "kelvane-pack: --pad-to needs a byte count, not \"" << v << "\"\n";
        return Usage();
      }
    } else {
      return Usage();
    }
  }
  if (!have_json) return Usage();
  // Invalid JSON only produces a warning; the block is still written.
  if (!nlohmann::json::accept(json)) std::cerr << "kelvane-pack: warning: the configuration is not valid JSON\n";
  // The area after the JSON is padded with NUL bytes, so the text itself must contain none.
  if (json.find('\0') != std::string::npos) {
    std::cerr << "kelvane-pack: the configuration must not contain NUL bytes\n";
    return 1;
  }
  std::error_code ec;
  // OUTPUT is replaced by a fresh copy and the block is appended to that copy, so INPUT is never
  // modified.
  fs::copy_file(input, output, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::cerr << "kelvane-pack: cannot copy " << input << ": " << ec.message() << "\n";
    return 1;
  }
  std::ofstream out(output, std::ios::binary | std::ios::app);
  // Example: 300 bytes of JSON with the default gives a 1024-byte area, while 2000 bytes with
  // --pad-to 1024 gives a 2000-byte area.
  std::string block = installer::BuildInstallBlock(json, std::max(pad_to, json.size()));
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
  if (!out.flush()) {
    std::cerr << "kelvane-pack: cannot write " << output << "\n";
    return 1;
  }
  out.close();
  // Gives OUTPUT the permission bits of INPUT, so an executable installer stays executable.
  fs::permissions(output, fs::status(input).permissions(), ec);
  std::cout << output.string() << ": appended " << block.size() << " bytes (JSON " << json.size() << ")\n";
  return 0;
}
