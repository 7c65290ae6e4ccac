/*
 * Implements CheckedLibrary with dlopen. Load opens the path without following a final link,
 * checks the open descriptor with fstat, and gives the loader the /proc/self/fd name of that same
 * descriptor. LoadSystem passes a bare soname to dlopen. LoadedFileDirOf maps an address back to
 * its file through dladdr.
 */
#include "platform/checked_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

CheckedLibrary::~CheckedLibrary() {
  if (handle_) dlclose(handle_);
}

bool CheckedLibrary::Load(const std::filesystem::path& path) {
  // An object that already holds a library answers true at once, without looking at `path`.
  if (handle_) return true;
  // O_NONBLOCK: a FIFO planted at the path fails the checks below instead of blocking here.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error_ = path.string() + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = path.string() + " is not a regular file";
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    error_ = path.string() + " belongs to another user";
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    error_ = path.string() + " is writable by others";
  } else {
    // The descriptor's own path: the loader opens exactly the file checked above.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    handle_ = dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* e = dlerror();
      // dlerror can return null; the message then names the path instead.
      error_ = e ? e : "cannot load " + path.string();
    }
  }
  ::close(fd);
  return handle_ != nullptr;
}

bool CheckedLibrary::LoadSystem(const std::string& soname) {
  if (handle_) return true;
  if (soname.empty() || soname.find('/') != std::string::npos) {
    error_ = "not a library name: " + soname;
    return false;
  }
  handle_ = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* e = dlerror();
    error_ = e ? e : "cannot load " + soname;
  }
  return handle_ != nullptr;
}

std::filesystem::path LoadedFileDirOf(const void* address) {
  Dl_info info{};
  // dladdr returns 0 when no loaded file contains the address; an empty file name is treated the
  // same.
  if (!dladdr(address, &info) || !info.dli_fname || !*info.dli_fname) return {};
  std::error_code ec;
  auto p = std::filesystem::canonical(info.dli_fname, ec);
  // canonical resolves links, so the folder returned is the file's real one; any failure gives an
  // empty path.
  return ec ? std::filesystem::path() : p.parent_path();
}

void* CheckedLibrary::Symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

}  // namespace platform
