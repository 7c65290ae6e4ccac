// The performance mode the user chose in the product ("高", "中", "低", "自定义").
// Reads the registry on each call; safe from any thread.
#pragma once

#include <string>

namespace envinfo {

// "PerformanceMode" (REG_QWORD) under HKCU SOFTWARE\Marovin\Kelvane\Settings\Common; its low
// 32 bits 0..3 map to "高", "中", "低", "自定义"; anything else, a missing value or a value of
// another type gives an empty text.
std::string QueryPerformanceModeText();

}  // namespace envinfo
