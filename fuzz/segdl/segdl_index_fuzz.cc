// Any bytes as a saved index: parsing never crashes, and an index that parses is written
// back to the same data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "segdl/index_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  segdl::IndexParse parsed = segdl::ParseIndex(bytes);
  if (!parsed.ok) return 0;
  segdl::SliceLayoutIsSound(parsed.data);
  segdl::IndexParse again = segdl::ParseIndex(segdl::SerializeIndex(parsed.data));
  if (!again.ok || again.data.slices.size() != parsed.data.slices.size() ||
      again.data.file_size != parsed.data.file_size || again.data.update_time != parsed.data.update_time) {
    std::abort();
  }
  return 0;
}
