// The downloader's diagnostic output: printf-style lines handed to the verbose callback,
// dropped when there is none. Safe from any thread (the callback decides its own locking).
#pragma once

#include <string>

#include "segdl/options.h"

namespace segdl {

class VerboseOutput {
 public:
  explicit VerboseOutput(VerboseFunctor sink) : sink_(std::move(sink)) {}
  bool enabled() const { return static_cast<bool>(sink_); }
  void Print(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  VerboseFunctor sink_;
};

}  // namespace segdl
