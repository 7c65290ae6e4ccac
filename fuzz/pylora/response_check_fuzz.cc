// Feeds arbitrary bytes to the upload's response check, as they would come back from the
// service. Any outcome is fine; crashes, hangs and leaks are not.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pylora/wire_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  pylora::wire::CheckResponse(bytes, "0123456789ABCDEF", &error);
  return 0;
}
