#include "platform/sandbox.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>

#include "platform/desktop_user.h"

namespace platform {
namespace fs = std::filesystem;

namespace {
std::atomic<DiagnosticSink> g_sink{nullptr};
}  // namespace

fs::path SandboxRoot() {
  const char* root = std::getenv("KELVANE_ROOT");
  if (!root || !*root) return {};
  std::error_code ec;
  fs::path p = fs::absolute(root, ec);
  return ec ? fs::path(root) : p.lexically_normal();
}

fs::path MapSystemPath(const fs::path& absolute) {
  fs::path root = SandboxRoot();
  if (root.empty()) return absolute;
  if (!absolute.is_absolute()) return root / absolute;
  return root / absolute.relative_path();
}

fs::path HomeDir() { return CurrentDesktopUser().home; }

std::string SandboxTag() {
  fs::path root = SandboxRoot();
  if (root.empty()) return {};
  // FNV-1a of the root path: short, stable and fit for object names.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : root.string()) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return std::string(buf, 12);
}

bool IsElevated() { return geteuid() == 0; }

void SetDiagnosticSink(DiagnosticSink sink) { g_sink.store(sink); }

void ReportDiagnostic(const std::string& line) {
  if (DiagnosticSink s = g_sink.load()) s(line);
}

}  // namespace platform
