/*
 * Maps anonymous private read-write pages with mmap, turning MAP_FAILED into nullptr, and unmaps
 * blocks with munmap, skipping a null block.
 */
#include "platform/memory_pages.h"

#include <sys/mman.h>

namespace platform {

void* MapPages(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void UnmapPages(void* block, std::size_t size) {
  if (block) ::munmap(block, size);
}

}  // namespace platform
