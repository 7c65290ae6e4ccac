// Any bytes as response header lines and range values: the parsers never crash and never
// report a negative size or an inverted range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "segdl/file_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  segdl::FileInfo info;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, end - start);
    segdl::ParseHeaderLine(line, &info);
    if (auto cr = segdl::ParseContentRange(line)) {
      if (cr->first < 0 || cr->last < cr->first || (cr->total >= 0 && cr->last >= cr->total)) std::abort();
    }
    segdl::ContentMd5ToHex(line);
    start = end;
  }
  if (info.file_size < -1) std::abort();
  return 0;
}
