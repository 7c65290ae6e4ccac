#include "platform/crash_handler.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/shared_memory.h"

namespace platform {
namespace {
std::atomic<CrashCallback> g_callback{nullptr};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void OnSignal(int sig, siginfo_t* info, void*);

void Arm(int sig) {
  struct sigaction sa {};
  sa.sa_sigaction = OnSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

void OnSignal(int sig, siginfo_t* info, void*) {
  // A shared object another process cut short is no crash: the access goes on with zeros.
  if (sig == SIGBUS && RecoverSharedMemoryFault(info ? info->si_addr : nullptr)) {
    Arm(sig);
    return;
  }
  if (CrashCallback cb = g_callback.exchange(nullptr)) cb(sig, info ? info->si_addr : nullptr);
  // Restore the default action and re-raise so the process ends as it would have.
  signal(sig, SIG_DFL);
  raise(sig);
}
}  // namespace

void InstallCrashHandler(CrashCallback callback) {
  g_callback.store(callback);
  static char* alt_stack = [] {
    static char stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = stack;
    ss.ss_size = sizeof stack;
    sigaltstack(&ss, nullptr);
    return stack;
  }();
  (void)alt_stack;
  for (int sig : kSignals) Arm(sig);
}

void WriteCrashLine(int fd, const char* text, std::size_t size) {
  ssize_t n = ::write(fd, text, size);
  (void)n;
}

}  // namespace platform
