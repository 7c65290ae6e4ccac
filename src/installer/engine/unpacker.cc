/*
 * Loads the plugin on the first Extract and keeps it loaded, trying the load again on a later call
 * if it failed; each call looks up the entry point, hands it a zeroed 512-byte message buffer and
 * returns the plugin's code with that message.
 */
#include "installer/engine/unpacker.h"

#include "installer/unpack_plugin/kelvane_unpack.h"

namespace installer {

Unpacker::Unpacker(std::filesystem::path library, platform::Files& files)
    : library_(std::move(library)), files_(files) {}

Unpacker::~Unpacker() = default;

UnpackResult Unpacker::Extract(const std::filesystem::path& archive, const std::filesystem::path& directory) {
  if (!loaded_) {
    if (platform::FileStatus s = files_.LoadLibrary(library_, &plugin_); !s.ok()) {
      return {-1, "cannot load the extraction plugin: " + s.message};
    }
    loaded_ = true;
  }
  auto fn = reinterpret_cast<KelvaneUnpackFn>(plugin_.Symbol(kKelvaneUnpackSymbol));
  if (!fn) return {-1, "the extraction plugin has no entry point"};
  char message[512] = {0};
  int code = fn(archive.c_str(), directory.c_str(), message, sizeof message);
  return {code, message};
}

}  // namespace installer
