#include "installer/unpacker.h"

#include <dlfcn.h>

#include "installer/unpack_plugin/kelvane_unpack.h"

namespace installer {

Unpacker::Unpacker(std::filesystem::path library) : library_(std::move(library)) {}

Unpacker::~Unpacker() {
  if (handle_) dlclose(handle_);
}

UnpackResult Unpacker::Extract(const std::filesystem::path& archive, const std::filesystem::path& directory) {
  if (!handle_) handle_ = dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* e = dlerror();
    return {-1, e ? e : "cannot load the extraction plugin"};
  }
  auto fn = reinterpret_cast<KelvaneUnpackFn>(dlsym(handle_, kKelvaneUnpackSymbol));
  if (!fn) return {-1, "the extraction plugin has no entry point"};
  char message[512] = {0};
  int code = fn(archive.c_str(), directory.c_str(), message, sizeof message);
  return {code, message};
}

}  // namespace installer
