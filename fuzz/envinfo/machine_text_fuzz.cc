// The machine-text parsers on arbitrary input. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "envinfo/locale_facts.h"
#include "envinfo/memory_facts.h"
#include "envinfo/os_facts.h"
#include "envinfo/pci_ids.h"
#include "envinfo/process_facts.h"
#include "envinfo/screen_facts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The selector byte wraps, so every value reaches one of the eight cases, e.g. 0x0b picks case 3
  // and the rest of the input becomes its text.
  switch (data[0] % 8) {
    case 0: {
      // The ids are fixed, so inputs exercise the file's structure rather than a search for any
      // particular entry.
      auto n = envinfo::LookupPciNames(text, 0x10de, 0x1c82);
      if (!n.device.empty() && n.vendor.empty()) std::abort();  // a device only inside its vendor
      break;
    }
    case 1: {
      // This parser takes the raw bytes after the selector, not the text view.
      auto mm = envinfo::EdidImageSizeMm(std::span(data + 1, size - 1));
      // A returned size must have both sides positive, and a first value of at most 2550.
      if (mm && (mm->first <= 0 || mm->second <= 0 || mm->first > 2550)) std::abort();
      break;
    }
    case 2: envinfo::ParseOsRelease(text); break;
    case 3: {
      auto n = envinfo::CountCpuList(text);
      // A count that is returned must be positive.
      if (n && *n <= 0) std::abort();
      break;
    }
    case 4: envinfo::ParseProcStatCpuTicks(text); envinfo::ParseSystemCpuTicks(text); break;
    case 5: envinfo::PrivateBytesFromMaps(text); break;
    case 6: envinfo::XftDpiFromResources(text); break;
    case 7: {
      auto p = envinfo::ParseLocaleName(text);
      // The parsed result is fed back through LocaleText, so both directions run on the same
      // input.
      envinfo::LocaleText(p);
      break;
    }
  }
  return 0;
}
