// The DirectX diagnostic report: running "dxdiag /t <file>" where such a program exists
// and reading the display devices from its text report. Safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace envinfo {

// One display device of the report; values as they stand after the first colon of their
// line (the blank after the colon stays), the date cut before its first comma.
struct DxDiagCard {
  std::string card_name;
  std::string manufacturer;
  std::string driver_version;
  std::string driver_date;
  bool operator==(const DxDiagCard&) const = default;
};

// Cards of the "Display Devices" section of a report, each ended by its
// "Driver Date/Size:" line; "Sound Devices" ends the reading. Lines are 8-bit text taken as
// UTF-8 (malformed bytes become U+FFFD).
std::vector<DxDiagCard> ParseDxDiagReport(std::string_view report);

// "<temp product folder>/<exe name with each ".exe" replaced by "_">dxdiag.log".
std::filesystem::path DxDiagReportPath(const std::filesystem::path& temp_dir, const std::string& exe_name);

// Runs "dxdiag /t <report>" (found through PATH) and waits for it without a time limit;
// empty when the program is not there, fails to start or exits with a code other than 0.
std::vector<DxDiagCard> RunDxDiagReport(const std::filesystem::path& report_path);

}  // namespace envinfo
