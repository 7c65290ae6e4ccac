/*
 * Loads the extraction plugin on the first Extract call, keeps the library handle until the
 * Unpacker is destroyed, and calls the plugin's 7z entry point for each extraction.
 */
#include "installer/unpacker.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/unpack_plugin/kelvane_unpack.h"
#include "platform/owned_files.h"

namespace installer {

Unpacker::Unpacker(std::filesystem::path library) : library_(std::move(library)) {}

void* Unpacker::Load(std::string* error) const {
  // Loaded from the descriptor that was checked: a file of this user that nobody else may
  // change, reached without following a link.
  platform::FileStatus status;
  platform::UniqueFd fd = platform::OpenRegularNoFollow(library_, &status);
  if (!fd.valid()) {
    *error = "cannot load the extraction plugin: " + status.message;
    return nullptr;
  }
  struct stat st {};
  // The owner and mode come from the open descriptor itself, so the file checked is the file
  // loaded, even if the path is swapped afterwards.
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    *error = "refused the extraction plugin " + library_.string() + ": not ours or writable by others";
    return nullptr;
  }
  return platform::LoadLibraryFromDescriptor(fd.get(), error);
}

Unpacker::~Unpacker() {
  if (handle_) dlclose(handle_);
}

UnpackResult Unpacker::Extract(const std::filesystem::path& archive, const std::filesystem::path& directory) {
  // A failed load leaves handle_ null, so the next Extract tries loading again.
  if (!handle_) {
    std::string error;
    handle_ = Load(&error);
    if (!handle_) return {-1, error};
  }
  auto fn = reinterpret_cast<KelvaneUnpackFn>(dlsym(handle_, kKelvaneUnpackSymbol));
  if (!fn) return {-1, "the extraction plugin has no entry point"};
  // Zeroed so the message is empty when the plugin writes none; passing sizeof keeps its text to
  // at most 511 characters.
  char message[512] = {0};
  int code = fn(archive.c_str(), directory.c_str(), message, sizeof message);
  return {code, message};
}

}  // namespace installer
