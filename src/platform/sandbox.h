// Where the system's and the user's locations live. With KELVANE_ROOT set every
// machine-wide and per-user location is resolved inside that folder, so tests and the
// demo never touch the real machine. Thread-safe: reads the environment on every call.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// The sandbox root from KELVANE_ROOT, or empty when the process runs on the real system.
std::filesystem::path SandboxRoot();

// Maps an absolute system path ("/opt", "/run/kelvane") into the sandbox when there is one.
std::filesystem::path MapSystemPath(const std::filesystem::path& absolute);

// The desktop user's home folder (DesktopUser::home): their password-database entry, or $HOME
// when this process is that user; inside the sandbox <root>/home/<user>.
std::filesystem::path HomeDir();

// A short tag that identifies the sandbox (empty outside one); names of shared-memory
// objects, semaphores and lock files carry it so that two sandboxes never meet.
std::string SandboxTag();

// True when the process runs with effective user id 0 (the Windows "elevated token").
bool IsElevated();

// Reports problems that the platform layer recovers from (a corrupt store, say) to
// whoever listens; the installer connects its log. Safe from any thread.
using DiagnosticSink = void (*)(const std::string& line);
void SetDiagnosticSink(DiagnosticSink sink);
void ReportDiagnostic(const std::string& line);

}  // namespace platform
