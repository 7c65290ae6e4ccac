// The command-line parser over arbitrary argument vectors (NUL-separated input).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "installer/run/global_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"KelvaneInstaller.exe"};
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(cur);
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  installer::GlobalConfig config;
  config.ParseArguments(static_cast<int>(argv.size()), argv.data());
  config.ParseCmd();
  config.ExtractRid();
  return 0;
}
