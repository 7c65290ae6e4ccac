// Write-cache buffers of one task's slices, kept for the next slice instead of being freed:
// a fresh buffer costs a page fault and a zeroed page for every 4 KiB it caches. Buffers
// are mapped directly so that a dropped one goes back to the system at once, and kept ones
// are dropped before the buffers alive (handed out or kept) would pass the limit. Used only
// on the task's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/memory_pages.h"

namespace segdl {

struct CacheUnmap {
  int64_t capacity = 0;
  void operator()(char* p) const {
    platform::UnmapPages(p, static_cast<size_t>(capacity));
  }
};

class CachePool {
 public:
  struct Buffer {
    std::unique_ptr<char, CacheUnmap> data;
    int64_t capacity() const { return data.get_deleter().capacity; }
  };

  explicit CachePool(int64_t limit) : limit_(limit) {}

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
      kept_ -= b.capacity();
      return b;
    }
    while (!free_.empty() && alive_ + size > limit_) Drop(0);
    void* p = platform::MapPages(static_cast<size_t>(size));
    Buffer b;
    if (!p) return b;
    b.data = std::unique_ptr<char, CacheUnmap>(static_cast<char*>(p), CacheUnmap{size});
    alive_ += size;
    return b;
  }

  void Release(Buffer buffer) {
    if (!buffer.data) return;
    kept_ += buffer.capacity();
    free_.push_back(std::move(buffer));
    if (free_.size() > kKept) Drop(0);
  }

  // Bytes of the buffers handed out and not yet given back.
  int64_t handed_out() const { return alive_ - kept_; }

 private:
  void Drop(size_t i) {
    alive_ -= free_[i].capacity();
    kept_ -= free_[i].capacity();
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  static constexpr size_t kKept = 8;
  const int64_t limit_;
  int64_t alive_ = 0;  // handed out + kept
  int64_t kept_ = 0;
  std::vector<Buffer> free_;
};

}  // namespace segdl
