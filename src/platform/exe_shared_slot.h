// A few bytes of memory shared by every running process of the same executable file, as a
// shared data section of an executable image is on Windows. Backed by a shared-memory object
// named after the executable's path (with the sandbox's tag and the desktop user's id) in an
// ObjectGroup: the last process that closes it removes it, also after others were killed.
// The bytes start zeroed. The memory itself is not
// synchronised: callers use atomic operations on it. A slot may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class ObjectGroup;
class SharedMemory;

class ExeSharedSlot {
 public:
  static constexpr size_t kSize = 32;

  // Opens (creating when missing) the slot called `purpose` of the executable `exe`
  // (empty: the running one). nullptr when shared memory cannot be had.
  static std::unique_ptr<ExeSharedSlot> Open(std::string_view purpose, const std::filesystem::path& exe = {});
  // Unmaps the slot; removes the object when no other process has it open.
  ~ExeSharedSlot();
  ExeSharedSlot(const ExeSharedSlot&) = delete;
  ExeSharedSlot& operator=(const ExeSharedSlot&) = delete;

  // kSize bytes, aligned for 8-byte atomics; valid while the slot lives.
  uint8_t* data() const;
  const std::string& name() const { return name_; }

 private:
  ExeSharedSlot() = default;
  std::unique_ptr<ObjectGroup> group_;
  std::unique_ptr<SharedMemory> shm_;
  std::string name_;
};

}  // namespace platform
