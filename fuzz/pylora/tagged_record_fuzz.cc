// Feeds arbitrary bytes to the tagged record reader: as the events of a request package,
// and as a stream of fields read with every reader operation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pylora/tagged_record.h"
#include "pylora/wire_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  pylora::wire::DecodedRequest request;
  std::string error;
  pylora::wire::ReadRequestPackage(bytes, &request, &error);

  pylora::TaggedReader r(bytes);
  for (uint8_t tag = 0; tag < 20 && r.ok() && !r.at_end(); ++tag) {
    switch (tag % 6) {
      case 0: r.ReadInt(tag, false); break;
      case 1: r.ReadString(tag, false); break;
      case 2: r.ReadStringMap(tag, false); break;
      case 3: r.ReadByteList(tag, false); break;
      case 4: r.ReadBytesMap(tag, false); break;
      case 5:
        if (r.ReadStructBegin(tag, false)) r.SkipToStructEnd();
        break;
    }
  }
  return 0;
}
