// Which security products are installed, as a sum of product codes kept in the registry
// ("SecuritySoftwareType" under the HKLM product key). The scan runs only in the store's
// process, on a thread of BackgroundScans; the installer reads what the store recorded.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace envinfo {

// Sum of the codes of the products found, each code counted once: "Wardelin" 1, "360" 10,
// "金山" 100, "瑞星" 1000, "火绒" 10000. A name counts for the first entry it contains
// (case respected).
int64_t SecuritySoftwareCode(const std::vector<std::string>& display_names);

// Display names of the installed security products. Linux has no registry of security
// products, so the list is empty there.
std::vector<std::string> ListSecurityProducts();

// Scans and writes the code, also when it is 0. Returns the code written.
int64_t DetectSecuritySoftware();

}  // namespace envinfo
