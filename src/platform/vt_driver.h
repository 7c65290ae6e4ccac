// The product's virtualization probe driver: a kernel driver shipped with the store that
// reports whether the firmware enabled the processor's virtualization extensions, for
// systems where the operating system cannot say. Safe from any thread; callers serialise
// probes themselves.
#pragma once

#include <filesystem>

namespace platform {

struct VtDriverAnswer {
  bool device_opened = false;  // the driver was loaded and its device answered
  int state = -1;              // 1 enabled, 0 disabled, -1 no answer
};

// Loads the driver file, asks its device once and unloads it again. Linux kernels cannot
// load this driver and report the firmware setting through KVM instead: there the answer
// is always {false, -1}.
VtDriverAnswer ProbeVtDriver(const std::filesystem::path& driver_file);

}  // namespace platform
