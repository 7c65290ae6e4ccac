/*
 * Gives builds using this file a probe that loads nothing and answers {false, -1}.
 */
#include "platform/vt_driver.h"

namespace platform {

VtDriverAnswer ProbeVtDriver(const std::filesystem::path& driver_file) { return {}; }

}  // namespace platform
