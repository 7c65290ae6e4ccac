// The crash handler: on a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) it hands
// the signal number and faulting address to the callback, then lets the signal take its
// normal course (the process still dies and dumps as it would have). The callback runs in a
// signal handler on an alternate stack: keep it short.
#pragma once

#include <cstddef>

namespace platform {

using CrashCallback = void (*)(int signal_number, void* fault_address);
void InstallCrashHandler(CrashCallback callback);

// Writes `size` bytes of `text` to `fd` with one write(2): no allocation and no lock, so a
// crash callback may call it. A short or failed write is not retried and not reported.
void WriteCrashLine(int fd, const char* text, std::size_t size);

}  // namespace platform
