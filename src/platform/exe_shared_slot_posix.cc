#include "platform/exe_shared_slot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>


#include "platform/name_hash.h"
#include "platform/process.h"
#include "platform/shared_memory.h"
#include "platform/shared_objects.h"

namespace platform {

std::unique_ptr<ExeSharedSlot> ExeSharedSlot::Open(std::string_view purpose, const std::filesystem::path& exe) {
  std::filesystem::path path = exe.empty() ? CurrentExePath() : exe;
  std::string object = std::string(purpose) + "." + NameHashHex(path.string());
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
