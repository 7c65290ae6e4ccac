// The OpenGL probe: creates a context off screen through EGL (no window and no display
// server needed; Mesa's software renderer answers where there is no GPU), reads the
// implementation's strings and finds the newest core profile it can create. One probe at
// a time per process (a process-wide mutex); safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace envinfo {

struct OpenGlProbeResult {
  bool ok = false;  // a context was created and made current; the strings below are valid
  // Newest core profile of 4.6, 4.5, 4.4, 4.3, 4.2, 4.1, 4.0, 3.3, 3.2 that could be created.
  std::optional<std::pair<int, int>> core_version;
  std::string vendor;    // GL_VENDOR (empty for a null answer)
  std::string renderer;  // GL_RENDERER
  std::string version;   // GL_VERSION as given
};

OpenGlProbeResult ProbeOpenGl();

// GL_VERSION up to its first blank ("4.5 (Compatibility Profile) Mesa 22.3.6" → "4.5").
std::string OpenGlReleaseNumber(const std::string& gl_version);

}  // namespace envinfo
