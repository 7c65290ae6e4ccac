// The appended configuration block of arbitrary file tails, then its JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include "installer/run/global_config.h"
#include "installer/run/install_config_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto text = installer::ParseInstallBlock(bytes)) {
    installer::InstallConfig cfg;
    std::string error;
    installer::ParseInstallConfig(*text, cfg, error);
  }
  // The JSON reader on its own, too.
  installer::InstallConfig cfg;
  std::string error;
  installer::ParseInstallConfig(std::string(bytes), cfg, error);
  return 0;
}
