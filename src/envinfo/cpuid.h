// The processor's CPUID answers and the facts taken from them: vendor and brand, the
// special-instruction code, the virtualization extensions and the hypervisor bit.
// A CpuidSource answers one leaf at a time so that tests can stand in for a processor.
// The Query* functions of the real processor are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace envinfo {

struct CpuidRegs {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

class CpuidSource {
 public:
  virtual ~CpuidSource() = default;
  // False where the processor has no CPUID instruction (not x86).
  virtual bool Available() const = 0;
  virtual CpuidRegs Query(uint32_t leaf, uint32_t subleaf = 0) const = 0;
  // The processor this program runs on.
  static const CpuidSource& Real();
};

// Vendor codes: 0 unknown (highest leaf below 1, or no CPUID), 1 Intel, 2 AMD, 3 other.
enum CpuVendor : int { kCpuVendorUnknown = 0, kCpuVendorIntel = 1, kCpuVendorAmd = 2, kCpuVendorOther = 3 };

struct CpuBrand {
  int vendor = kCpuVendorUnknown;
  std::string brand;  // leaves 0x80000002..4; empty when the processor gives none
};

CpuBrand ReadCpuBrand(const CpuidSource& cpu);
// "Unknown", "Intel", "AMD", "Other".
std::string CpuVendorText(int vendor);
// 1 AVX + 10 AVX2 + 100 AES-NI + 1000 MOVBE, as decimal text ("1111" has all four).
std::string ReadCpuSpecialInstructions(const CpuidSource& cpu);
// VMX (Intel) or SVM (AMD): 1 or 0; -1 for any other vendor.
int ReadVtSupport(const CpuidSource& cpu);
// Leaf 1 ECX bit 31, set when the program runs under a hypervisor; -1 without CPUID.
int ReadHypervisorBit(const CpuidSource& cpu);

// The real processor. The brand is read on each call; the special-instruction code once
// per process.
CpuBrand QueryCpuBrand();
std::string QueryCpuSpecialInstructions();

}  // namespace envinfo
