// Write-cache buffers of one task's slices, kept for the next slice instead of being freed:
// a fresh buffer costs a page fault and a zeroed page for every 4 KiB it caches. Kept
// buffers are unmapped as soon as one of another size is needed, and buffers are mapped
// directly so that a freed one goes back to the system at once. Used only on the task's
// thread.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace segdl {

struct CacheUnmap {
  int64_t capacity = 0;
  void operator()(char* p) const {
    if (p) munmap(p, static_cast<size_t>(capacity));
  }
};

class CachePool {
 public:
  struct Buffer {
    std::unique_ptr<char, CacheUnmap> data;
    int64_t capacity() const { return data.get_deleter().capacity; }
  };

  // A buffer of at least `size` bytes; data is null when memory is short.
  Buffer Acquire(int64_t size) {
    size_t best = free_.size();
    for (size_t i = 0; i < free_.size(); ++i) {
      if (free_[i].capacity() >= size && (best == free_.size() || free_[i].capacity() < free_[best].capacity())) {
        best = i;
      }
    }
    if (best != free_.size()) {
      Buffer b = std::move(free_[best]);
      free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
      return b;
    }
    // None fits: give the kept ones back first, so that memory stays near what is in use.
    free_.clear();
    void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    Buffer b;
    if (p != MAP_FAILED) b.data = std::unique_ptr<char, CacheUnmap>(static_cast<char*>(p), CacheUnmap{size});
    return b;
  }

  void Release(Buffer buffer) {
    if (!buffer.data) return;
    if (free_.size() >= kKept) free_.erase(free_.begin());
    free_.push_back(std::move(buffer));
  }

 private:
  static constexpr size_t kKept = 8;
  std::vector<Buffer> free_;
};

}  // namespace segdl
