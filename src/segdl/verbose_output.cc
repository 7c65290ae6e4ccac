/*
 * Formats printf-style text into a growing buffer and hands the finished string to the sink.
 */
#include "segdl/verbose_output.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace segdl {

void VerboseOutput::Print(const char* format, ...) const {
  if (!sink_) return;
  std::vector<char> buf(1024);
  for (;;) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf.data(), buf.size(), format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) < buf.size()) {
      sink_(std::string(buf.data(), static_cast<size_t>(n)));
      return;
    }
    // Rounds up past n to a 1024-byte multiple, leaving room for the NUL: n = 1500 gives 2048.
    buf.resize((static_cast<size_t>(n) / 1024 + 1) * 1024);
  }
}

}  // namespace segdl
