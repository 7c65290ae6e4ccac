// CPUID-derived facts against processors described leaf by leaf.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "envinfo/cpuid.h"

namespace envinfo {
namespace {

class FakeCpu : public CpuidSource {
 public:
  // The highest basic leaf number goes into leaf 0's eax; the test passes 0 for an old processor,
  // and the expected vendor text is then "Unknown" even though the vendor id is present.
  explicit FakeCpu(const char* vendor_id, uint32_t highest = 7) {
    CpuidRegs r;
    r.eax = highest;
    std::memcpy(&r.ebx, vendor_id, 4);
    std::memcpy(&r.edx, vendor_id + 4, 4);
    std::memcpy(&r.ecx, vendor_id + 8, 4);
    leaves[0] = r;
    leaves[0x80000000u].eax = 0x80000004u;
  }
  // Splits the text into three 16-byte blocks, one for each brand leaf from 0x80000002 upwards,
  // each block laid out in eax, ebx, ecx, edx order. The buffer starts zeroed and at most 47
  // characters are copied, so byte 48 is always a terminator. With no call at all, the brand
  // leaves read as zeros, which the second vendor's case expects to give an empty brand.
  void Brand(const char* text) {
    char buf[48] = {};
    std::strncpy(buf, text, 47);
    for (uint32_t i = 0; i < 3; ++i) {
      CpuidRegs r;
      std::memcpy(&r.eax, buf + 16 * i, 4);
      std::memcpy(&r.ebx, buf + 16 * i + 4, 4);
      std::memcpy(&r.ecx, buf + 16 * i + 8, 4);
      std::memcpy(&r.edx, buf + 16 * i + 12, 4);
      leaves[0x80000002u + i] = r;
    }
  }
  bool Available() const override { return true; }
  // The sub-leaf argument is ignored: every sub-leaf of a stored leaf answers with the same
  // registers, and a leaf that was never stored reads as all zeros.
  CpuidRegs Query(uint32_t leaf, uint32_t) const override {
    auto it = leaves.find(leaf);
    return it == leaves.end() ? CpuidRegs{} : it->second;
  }
  std::map<uint32_t, CpuidRegs> leaves;
};

// A source that reports no CPUID support; the tests expect every reader to fall back on it: vendor
// "Unknown", instruction code "0", and -1 for both VT support and the hypervisor bit.
class NoCpuid : public CpuidSource {
 public:
  bool Available() const override { return false; }
  CpuidRegs Query(uint32_t, uint32_t) const override { return {}; }
};

TEST(Cpuid, VendorAndBrand) {
  FakeCpu intel("GenuineIntel");
  intel.Brand("Intel(R) Core(TM) i5-9400F CPU @ 2.90GHz");
  CpuBrand b = ReadCpuBrand(intel);
  EXPECT_EQ(b.vendor, kCpuVendorIntel);
  EXPECT_EQ(b.brand, "Intel(R) Core(TM) i5-9400F CPU @ 2.90GHz");
  EXPECT_EQ(CpuVendorText(b.vendor), "Intel");

  FakeCpu amd("AuthenticAMD");
  EXPECT_EQ(ReadCpuBrand(amd).vendor, kCpuVendorAmd);
  EXPECT_EQ(ReadCpuBrand(amd).brand, "");  // first byte zero: no brand

  FakeCpu other("HygonGenuine");
  EXPECT_EQ(CpuVendorText(ReadCpuBrand(other).vendor), "Other");
  FakeCpu ancient("GenuineIntel", 0);
  EXPECT_EQ(CpuVendorText(ReadCpuBrand(ancient).vendor), "Unknown");
  EXPECT_EQ(CpuVendorText(ReadCpuBrand(NoCpuid()).vendor), "Unknown");
}

// Only the outcomes are fixed here: no features gives "0", leaf 1 ecx bits 28 and 22 give "1001",
// and adding leaf 1 ecx bit 25 together with leaf 7 ebx bit 5 gives "1111".
TEST(Cpuid, SpecialInstructionCode) {
  FakeCpu cpu("GenuineIntel");
  EXPECT_EQ(ReadCpuSpecialInstructions(cpu), "0");
  cpu.leaves[1].ecx = (1u << 28) | (1u << 22);  // AVX, MOVBE
  EXPECT_EQ(ReadCpuSpecialInstructions(cpu), "1001");
  cpu.leaves[1].ecx |= 1u << 25;  // AES-NI
  cpu.leaves[7].ebx = 1u << 5;    // AVX2
  EXPECT_EQ(ReadCpuSpecialInstructions(cpu), "1111");
  EXPECT_EQ(ReadCpuSpecialInstructions(NoCpuid()), "0");
}

// VT support is read per vendor: leaf 1 ecx bit 5 for the first vendor, leaf 0x80000001 ecx bit 2
// for the second, and -1 for any other vendor or when CPUID is unavailable. The hypervisor flag is
// leaf 1 ecx bit 31.
TEST(Cpuid, VirtualizationAndHypervisorBits) {
  FakeCpu intel("GenuineIntel");
  EXPECT_EQ(ReadVtSupport(intel), 0);
  intel.leaves[1].ecx = 1u << 5;  // VMX
  EXPECT_EQ(ReadVtSupport(intel), 1);
  EXPECT_EQ(ReadHypervisorBit(intel), 0);
  intel.leaves[1].ecx |= 1u << 31;
  EXPECT_EQ(ReadHypervisorBit(intel), 1);

  FakeCpu amd("AuthenticAMD");
  amd.leaves[1].ecx = 1u << 5;  // the VMX bit means nothing on AMD
  EXPECT_EQ(ReadVtSupport(amd), 0);
  amd.leaves[0x80000001u].ecx = 1u << 2;  // SVM
  EXPECT_EQ(ReadVtSupport(amd), 1);

  EXPECT_EQ(ReadVtSupport(FakeCpu("CentaurHauls")), -1);
  EXPECT_EQ(ReadVtSupport(NoCpuid()), -1);
  EXPECT_EQ(ReadHypervisorBit(NoCpuid()), -1);
}

}  // namespace
}  // namespace envinfo
