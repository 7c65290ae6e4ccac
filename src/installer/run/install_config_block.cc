/*
 * Reads, checks and writes the block appended to the installer executable. ReadInstallBlock works
 * on a file and ParseInstallBlock on bytes in memory. Both decode the last 40 bytes with
 * ReadTrailer, check the magic and a length that fits before the trailer, then let CheckArea
 * compare the MD5 and cut the text at its first NUL. BuildInstallBlock writes the same layout.
 */
#include "installer/run/install_config_block.h"

#include <cstring>
#include <fstream>

#include "base/hash.h"
#include "base/logger.h"
#include "base/text.h"
#include "installer/run/global_config.h"

namespace installer {

namespace {
// Bytes are put together low byte first in code, so the trailer reads the same on any host byte
// order.
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

struct Trailer {
  uint16_t magic;
  uint32_t length;
  std::string md5;
};

// Offsets: magic at 0, length at 2, hex digest from 6; strnlen stops after 33 bytes (6 + 33 = 39),
// so the digest read stays inside the 40-byte trailer even without its NUL.
Trailer ReadTrailer(const unsigned char* t) {
  Trailer tr{Le16(t), Le32(t + 2), {}};
  const char* md5 = reinterpret_cast<const char*>(t + 6);
  tr.md5.assign(md5, strnlen(md5, 33));
  return tr;
}

// The digest covers the whole area, NUL padding included. The returned text ends at the first NUL,
// or is the whole area when it has none.
std::optional<std::string> CheckArea(const Trailer& tr, std::string_view area, std::string* failure) {
  std::string md5 = base::Md5Hex(area, /*upper=*/true);
  if (!base::EqualsIgnoreCase(md5, tr.md5)) {
    if (failure) *failure = "install json md5 mismatch";
    return std::nullopt;
  }
  auto zero = area.find('\0');
  return std::string(area.substr(0, zero));
}
}  // namespace

std::optional<std::string> ParseInstallBlock(std::string_view bytes, std::string* failure) {
  if (bytes.size() < kInstallBlockTrailerSize) {
    if (failure) *failure = "ReadFile read magic block failed.";
    return std::nullopt;
  }
  Trailer tr = ReadTrailer(reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - kInstallBlockTrailerSize));
  if (tr.magic != kInstallBlockMagic || tr.length == 0) {
    if (failure) *failure = "compare magic failed.";
    return std::nullopt;
  }
  // The length is bounded before the subtraction below, so the offset cannot wrap; e.g. 100 bytes
  // with length 60 take bytes 0 to 59 as the area.
  if (tr.length > bytes.size() - kInstallBlockTrailerSize) {
    if (failure) *failure = "ReadFile failed.";
    return std::nullopt;
  }
  return CheckArea(tr, bytes.substr(bytes.size() - kInstallBlockTrailerSize - tr.length, tr.length), failure);
}

std::optional<std::string> ReadInstallBlock(const std::filesystem::path& file, std::string* failure) {
  auto fail = [&](const char* text) -> std::optional<std::string> {
    if (failure) *failure = text;
    return std::nullopt;
  };
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("GetFileSizeEx failed.");
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0) return fail("GetFileSizeEx failed.");
  if (size < static_cast<std::streamoff>(kInstallBlockTrailerSize)) return fail("ReadFile read magic block failed.");
  unsigned char t[kInstallBlockTrailerSize];
  in.seekg(size - static_cast<std::streamoff>(kInstallBlockTrailerSize));
  if (!in.read(reinterpret_cast<char*>(t), sizeof t)) return fail("ReadFile read magic block failed.");
  Trailer tr = ReadTrailer(t);
  if (tr.magic != kInstallBlockMagic || tr.length == 0) return fail("compare magic failed.");
  // A length larger than the file makes start negative and fails here, before any seek.
  std::streamoff start = size - static_cast<std::streamoff>(kInstallBlockTrailerSize) - tr.length;
  if (start < 0) return fail("ReadFile failed.");
  std::string area(tr.length, '\0');
  in.seekg(start);
  if (!in.read(area.data(), static_cast<std::streamsize>(area.size()))) return fail("ReadFile failed.");
  return CheckArea(tr, area, failure);
}

std::string BuildInstallBlock(std::string_view json, size_t area_length) {
  std::string area(json);
  // An area_length below the JSON's size is ignored, so the JSON is never cut; e.g. 10 bytes of
  // JSON with area_length 64 give a 64-byte area and 104 bytes in all.
  if (area_length > area.size()) area.resize(area_length, '\0');
  std::string out = area;
  uint32_t len = static_cast<uint32_t>(area.size());
  out.push_back(static_cast<char>(kInstallBlockMagic & 0xff));
  out.push_back(static_cast<char>(kInstallBlockMagic >> 8));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  out += base::Md5Hex(area, /*upper=*/true);
  out.push_back('\0');
  out.push_back('\1');
  return out;
}

void ReadInstallConfig(const std::filesystem::path& exe_path, GlobalConfig& config) {
  std::string failure;
  auto text = ReadInstallBlock(exe_path, &failure);
  if (!text) {
    KLOG("{}", failure);
    return;
  }
  // Both fields get the raw JSON text, not yet parsed.
  config.install_source = *text;
  config.report_source = *text;
}

}  // namespace installer
