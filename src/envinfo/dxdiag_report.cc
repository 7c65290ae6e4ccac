/*
 * Runs the system's dxdiag into a report file and parses its display section into cards.
 * ParseDxDiagReport walks the text line by line. It waits for a line mentioning "Display Devices",
 * then builds one card at a time until "Sound Devices". RunDxDiagReport joins the two steps, and
 * any failure along the way yields an empty list.
 */
#include "envinfo/dxdiag_report.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/text.h"
#include "platform/process.h"
#include "platform/program_lookup.h"

namespace envinfo {
namespace {

std::string ValueAfterColon(std::string_view line) {
  size_t c = line.find(':');
  // A line without a colon gives an empty value.
  return base::SanitizeUtf8(c == std::string_view::npos ? std::string_view() : line.substr(c + 1));
}

}  // namespace

std::vector<DxDiagCard> ParseDxDiagReport(std::string_view report) {
  std::vector<DxDiagCard> cards;
  bool in_section = false;
  std::optional<DxDiagCard> card;
  size_t pos = 0;
  while (pos < report.size()) {
    size_t nl = report.find('\n', pos);
    std::string_view line = report.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? report.size() : nl + 1;
    // Lines of a report with CRLF ends lose their carriage return here.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!in_section) {
      in_section = base::ContainsIgnoreCase(line, "Display Devices");
      continue;
    }
    if (base::ContainsIgnoreCase(line, "Card name:")) {
      // A new card name starts a fresh card and drops any earlier one that never reached its date
      // line; fields seen before the first card name are ignored.
      card = DxDiagCard{};
      card->card_name = ValueAfterColon(line);
    } else if (base::ContainsIgnoreCase(line, "Manufacturer:")) {
      if (card) card->manufacturer = ValueAfterColon(line);
    } else if (base::ContainsIgnoreCase(line, "Driver Version:")) {
      if (card) card->driver_version = ValueAfterColon(line);
    } else if (base::ContainsIgnoreCase(line, "Driver Date/Size:")) {
      if (card) {
        std::string date = ValueAfterColon(line);
        // Keeps the text before the first comma, so " X, 123 bytes" gives " X"; without a comma
        // the whole value stays.
        card->driver_date = date.substr(0, date.find(','));
        cards.push_back(std::move(*card));
        card.reset();
      }
    } else if (base::ContainsIgnoreCase(line, "Sound Devices")) {
      break;
    }
  }
  return cards;
}

std::filesystem::path DxDiagReportPath(const std::filesystem::path& temp_dir, const std::string& exe_name) {
  std::string name = exe_name;
  // Replaces every occurrence, so "setup.exe" gives "setup_dxdiag.log"; the "_" cannot recreate
  // ".exe", so the loop ends.
  for (size_t p; (p = name.find(".exe")) != std::string::npos;) name.replace(p, 4, "_");
  return temp_dir / (name + "dxdiag.log");
}

std::vector<DxDiagCard> RunDxDiagReport(const std::filesystem::path& report_path) {
  // The program lookup that an elevated run trusts: only root-owned system programs, never
  // whatever an earlier PATH entry offers.
  std::optional<std::filesystem::path> program = platform::FindProgram("dxdiag");
  if (!program) return {};
  std::error_code ec;
  std::filesystem::create_directories(report_path.parent_path(), ec);
  platform::StartOptions opts;
  opts.wait = true;
  opts.quiet = true;
  auto run = platform::StartProcess(*program, {"/t", report_path.string()}, opts);
  // A run that reports no exit code counts as failed through the -1 default.
  if (!run.started || run.exit_code.value_or(-1) != 0) return {};
  std::ifstream in(report_path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseDxDiagReport(ss.str());
}

}  // namespace envinfo
