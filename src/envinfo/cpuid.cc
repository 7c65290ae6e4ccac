/*
 * Reads processor facts through a CpuidSource, so each Read* function can run against a test
 * double while the Query* wrappers use the real processor. RealCpuid executes the instruction only
 * in x86 builds. Elsewhere Available is false and every query answers zero registers.
 * ReadCpuBrand, ReadCpuSpecialInstructions and ReadHypervisorBit check the highest supported leaf
 * before asking for a higher one.
 */
#include "envinfo/cpuid.h"

#include <cstring>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define KELVANE_HAS_CPUID 1
#endif

namespace envinfo {
namespace {

class RealCpuid final : public CpuidSource {
 public:
  bool Available() const override {
#ifdef KELVANE_HAS_CPUID
    return true;
#else
    return false;
#endif
  }
  CpuidRegs Query(uint32_t leaf, uint32_t subleaf) const override {
    CpuidRegs r;
#ifdef KELVANE_HAS_CPUID
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#endif
    return r;
  }
};

// The vendor text lies in EBX, EDX, ECX in that order, so "GenuineIntel" arrives as "Genu",
// "ineI", "ntel".
std::string VendorId(const CpuidRegs& leaf0) {
  char id[12];
  std::memcpy(id, &leaf0.ebx, 4);
  std::memcpy(id + 4, &leaf0.edx, 4);
  std::memcpy(id + 8, &leaf0.ecx, 4);
  return std::string(id, 12);
}

}  // namespace

const CpuidSource& CpuidSource::Real() {
  static const RealCpuid real;
  return real;
}

CpuBrand ReadCpuBrand(const CpuidSource& cpu) {
  CpuBrand out;
  if (!cpu.Available()) return out;
  CpuidRegs ext = cpu.Query(0x80000000u);
  // Leaf 0x80000000 gives the highest extended leaf, and all three brand leaves must exist. Their
  // 48 bytes leave the 49th element zero as the terminator, and the text is kept only if its first
  // byte is set.
  if (ext.eax >= 0x80000004u) {
    char text[49] = {};
    for (uint32_t i = 0; i < 3; ++i) {
      CpuidRegs r = cpu.Query(0x80000002u + i);
      std::memcpy(text + 16 * i, &r.eax, 4);
      std::memcpy(text + 16 * i + 4, &r.ebx, 4);
      std::memcpy(text + 16 * i + 8, &r.ecx, 4);
      std::memcpy(text + 16 * i + 12, &r.edx, 4);
    }
    if (text[0] != 0) out.brand = text;
  }
  CpuidRegs leaf0 = cpu.Query(0);
  // A highest basic leaf of 0 gives no usable vendor.
  if (leaf0.eax < 1) {
    out.vendor = kCpuVendorUnknown;
  } else {
    std::string id = VendorId(leaf0);
    out.vendor = id == "GenuineIntel" ? kCpuVendorIntel : id == "AuthenticAMD" ? kCpuVendorAmd : kCpuVendorOther;
  }
  return out;
}

std::string CpuVendorText(int vendor) {
  switch (vendor) {
    case kCpuVendorIntel: return "Intel";
    case kCpuVendorAmd: return "AMD";
    case kCpuVendorOther: return "Other";
    default: return "Unknown";
  }
}

std::string ReadCpuSpecialInstructions(const CpuidSource& cpu) {
  int code = 0;
  if (cpu.Available()) {
    uint32_t highest = cpu.Query(0).eax;
    if (highest >= 1) {
      CpuidRegs l1 = cpu.Query(1);
      // Codes add up as decimal digits: AVX and AES-NI without AVX2 or MOVBE give 1 + 100, that is
      // "101".
      if (l1.ecx & (1u << 28)) code += 1;
      if (l1.ecx & (1u << 25)) code += 100;
      if (l1.ecx & (1u << 22)) code += 1000;
    }
    // Leaf 7 subleaf 0 is queried only when leaf 0 reports that it exists.
    if (highest >= 7 && (cpu.Query(7, 0).ebx & (1u << 5))) code += 10;
  }
  return std::to_string(code);
}

int ReadVtSupport(const CpuidSource& cpu) {
  if (!cpu.Available()) return -1;
  CpuidRegs leaf0 = cpu.Query(0);
  std::string id = VendorId(leaf0);
  if (id == "GenuineIntel") return (cpu.Query(1).ecx & (1u << 5)) ? 1 : 0;
  if (id == "AuthenticAMD") {
    if (cpu.Query(0x80000000u).eax < 0x80000001u) return 0;
    return (cpu.Query(0x80000001u).ecx & (1u << 2)) ? 1 : 0;
  }
  return -1;
}

int ReadHypervisorBit(const CpuidSource& cpu) {
  if (!cpu.Available()) return -1;
  if (cpu.Query(0).eax < 1) return -1;
  return (cpu.Query(1).ecx & (1u << 31)) ? 1 : 0;
}

CpuBrand QueryCpuBrand() { return ReadCpuBrand(CpuidSource::Real()); }

std::string QueryCpuSpecialInstructions() {
  // Computed once, on the first call, with thread-safe static initialisation; the brand query
  // above is not cached.
  static const std::string code = ReadCpuSpecialInstructions(CpuidSource::Real());
  return code;
}

}  // namespace envinfo
