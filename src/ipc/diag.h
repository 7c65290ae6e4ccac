// The channel's diagnostic lines: written to the program's log (the installer's log when
// it is open), never to the terminal of a user who did not ask for them.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "base/logger.h"

namespace ipc {

inline void DiagPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void DiagPrintf(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::string line(buf);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  KLOG_DEBUG("{}", line);
}

}  // namespace ipc
