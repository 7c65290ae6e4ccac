/*
 * Resolves locations from KELVANE_ROOT on every call: SandboxRoot makes it absolute and normal,
 * MapSystemPath and SandboxTag build on that root, and diagnostics go to one atomically swapped
 * sink.
 */
#include "platform/sandbox.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>

#include "platform/desktop_user.h"
#include "platform/name_hash.h"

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
  // When making the root absolute fails, the variable's text is used as given.
  return ec ? fs::path(root) : p.lexically_normal();
}

fs::path MapSystemPath(const fs::path& absolute) {
  fs::path root = SandboxRoot();
  if (root.empty()) return absolute;
  if (!absolute.is_absolute()) return root / absolute;
  // relative_path drops the leading slash, so /opt becomes <root>/opt; appending an absolute path
  // would replace the root.
  return root / absolute.relative_path();
}

fs::path HomeDir() { return CurrentDesktopUser().home; }

std::string SandboxTag() {
  fs::path root = SandboxRoot();
  if (root.empty()) return {};
  return NameHashHex(root.string()).substr(0, 12);
}

bool IsElevated() { return geteuid() == 0; }

void SetDiagnosticSink(DiagnosticSink sink) { g_sink.store(sink); }

void ReportDiagnostic(const std::string& line) {
  if (DiagnosticSink s = g_sink.load()) s(line);
}

}  // namespace platform
