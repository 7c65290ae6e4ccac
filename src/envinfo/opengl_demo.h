// The result of the product's OpenGL check program ("opengl_checker.exe" in the store's
// version directory), recorded as "OpenglDemoResult" under the HKLM environment key.
// Safe from any thread; BackgroundScans runs it on a thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>

namespace envinfo {

inline constexpr int kOpenGlDemoUnknown = -10240;

// Runs the check program unless a 0 is recorded: records and returns its exit code (or
// the errno of a failed start). A missing program gives 0 and records nothing.
int RunOpenGlDemo(const std::filesystem::path& store_version_dir);

}  // namespace envinfo
