// A few bytes of memory shared by every running process of the same executable file, as a
// shared data section of an executable image is on Windows. Backed by a POSIX shared-memory
// object named after the executable's path (and the sandbox); the object is removed when the
// last process that opened it closes it. The bytes start zeroed. The memory itself is not
// synchronised: callers use atomic operations on it. A slot may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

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
  uint8_t* data() const { return data_; }
  const std::string& name() const { return name_; }

 private:
  ExeSharedSlot() = default;
  int fd_ = -1;
  uint8_t* data_ = nullptr;
  std::string name_;
};

}  // namespace platform
