#include "platform/exe_shared_slot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/shared_objects.h"

namespace platform {

namespace {
uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}
}  // namespace

std::unique_ptr<ExeSharedSlot> ExeSharedSlot::Open(std::string_view purpose, const std::filesystem::path& exe) {
  std::filesystem::path path = exe.empty() ? CurrentExePath() : exe;
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a(path.string())));
  std::string object = std::string(purpose) + "." + hash;
  // The slot and its holders: the last process to close the slot removes it, and one that
  // finds it without a live holder (all its users were killed) starts from zeroed bytes.
  std::string name = SharedMemory::FileName(ObjectNamespace::kGlobal, object);
  auto group = ObjectGroup::Join(ObjectNamespace::kGlobal, object, {{name}, {}});
  if (!group) return nullptr;
  auto shm = SharedMemory::Open(ObjectNamespace::kGlobal, object, kSize);
  if (!shm) return nullptr;
  std::unique_ptr<ExeSharedSlot> slot(new ExeSharedSlot());
  slot->group_ = std::move(group);
  slot->shm_ = std::move(shm);
  slot->name_ = std::move(name);
  return slot;
}

ExeSharedSlot::~ExeSharedSlot() {
  shm_.reset();
  group_.reset();
}

uint8_t* ExeSharedSlot::data() const { return shm_->data(); }

}  // namespace platform
