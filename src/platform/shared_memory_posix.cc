#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::unique_ptr<SharedMemory> SharedMemory::Open(ObjectNamespace ns, std::string_view name, size_t size, int* error,
                                                 const char** step) {
  bool created = false;
  int fd = OpenSharedFile(PosixObjectName(ns, name), size, &created);
  if (fd < 0) {
    if (error) *error = errno;
    if (step) *step = "open";
    return nullptr;
  }
  return Map(fd, size, created, error, step);
}

std::unique_ptr<SharedMemory> SharedMemory::OpenExisting(ObjectNamespace ns, std::string_view name, size_t size) {
  std::string posix = PosixObjectName(ns, name);
  int fd = ::shm_open(posix.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (!CheckSharedOwner(fd, posix) || ::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < size) {
    ::close(fd);
    return nullptr;
  }
  return Map(fd, size, false, nullptr, nullptr);
}

bool SharedMemory::Remove(ObjectNamespace ns, std::string_view name) {
  return ::shm_unlink(PosixObjectName(ns, name).c_str()) == 0;
}

SharedMemory::~SharedMemory() {
  if (data_) ::munmap(data_, size_);
}

std::unique_ptr<SharedMemory> SharedMemory::Map(int fd, size_t size, bool created, int* error, const char** step) {
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int err = errno;
  ::close(fd);
  if (mem == MAP_FAILED) {
    if (error) *error = err;
    if (step) *step = "map";
    return nullptr;
  }
  std::unique_ptr<SharedMemory> shm(new SharedMemory());
  shm->data_ = static_cast<uint8_t*>(mem);
  shm->size_ = size;
  shm->created_ = created;
  return shm;
}

}  // namespace platform
