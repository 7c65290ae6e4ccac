// Memory taken straight from the system in whole pages (an anonymous private mapping), so
// that a released block goes back to the system at once instead of staying in the heap.
// Safe from any thread; failures come back as nullptr. Nothing throws.
#pragma once

#include <cstddef>

namespace platform {

// `size` bytes of zeroed, readable and writable memory; nullptr when the system has none.
void* MapPages(std::size_t size);
// Returns a block from MapPages (with the same size) to the system; nullptr is ignored.
void UnmapPages(void* block, std::size_t size);

}  // namespace platform
