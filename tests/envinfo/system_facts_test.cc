// Machine facts read from the fake trees fixtures/machine_a (a laptop with two GPUs) and
// fixtures/machine_b (a sparse machine), and the pure text forms.
#include <gtest/gtest.h>

#include "envinfo/display_adapters.h"
#include "envinfo/locale_facts.h"
#include "envinfo/memory_facts.h"
#include "envinfo/os_facts.h"
#include "envinfo/pci_ids.h"
#include "envinfo/power_board.h"
#include "envinfo/screen_facts.h"
#include "envinfo/system_summary.h"
#include "envinfo/virtualization.h"
#include "sandbox.h"

namespace envinfo {
namespace {

using envinfo_test::Fixture;

const SystemFiles& MachineA() {
  static const SystemFiles files(Fixture("machine_a"));
  return files;
}
const SystemFiles& MachineB() {
  static const SystemFiles files(Fixture("machine_b"));
  return files;
}
const SystemFiles& Empty() {
  static const SystemFiles files(Fixture("does_not_exist"));
  return files;
}

TEST(OsFacts, DisplayNameFromOsReleaseAndArchitecture) {
  struct Case {
    const SystemFiles* files;
    const char* machine;
    const char* want;
  } cases[] = {
      {&MachineA(), "x86_64", "Debian GNU/Linux 12 64位"},
      {&MachineA(), "i686", "Debian GNU/Linux 12 32位"},
      {&MachineA(), "aarch64", "Debian GNU/Linux 12"},
      // /usr/lib/os-release, an escaped blank and no VERSION_ID.
      {&MachineB(), "x86_64", "Arch Linux 64位"},
      {&Empty(), "x86_64", "Linux 64位"},
  };
  for (const auto& c : cases) EXPECT_EQ(OsDisplayName(*c.files, c.machine), c.want) << c.machine;
}

TEST(OsFacts, ArchitectureAndKernelVersionForms) {
  EXPECT_EQ(ArchitectureFromMachine("x86_64"), "x64");
  EXPECT_EQ(ArchitectureFromMachine("i586"), "x86");
  EXPECT_EQ(ArchitectureFromMachine("aarch64"), "ARM64");
  EXPECT_EQ(ArchitectureFromMachine("armv7l"), "ARM");
  EXPECT_EQ(ArchitectureFromMachine("ia64"), "IA64");
  EXPECT_EQ(ArchitectureFromMachine("riscv64"), "Unknown");

  EXPECT_EQ(OsVersionFromRelease("6.1.0-18-amd64"), "6.1.0");
  EXPECT_EQ(OsVersionFromRelease("6.18.44-fc-v1607"), "6.18.44");
  EXPECT_EQ(OsVersionFromRelease("5.15"), "5.15.0");
  EXPECT_EQ(OsVersionFromRelease("4.19.0rc1"), "4.19.0");
  EXPECT_EQ(OsVersionFromRelease("unknown"), "");
  EXPECT_EQ(OsVersionFromRelease(""), "");
  EXPECT_EQ(OsVersionFromRelease("99999999999.1"), "");
}

TEST(MemoryFacts, ProcessorsAndMemoryFromTrees) {
  EXPECT_EQ(LogicalProcessorCount(MachineA()), 5);  // "0-3,6"
  EXPECT_EQ(LogicalProcessorCount(MachineB()), 0);  // no source in a fake tree

  // Three online blocks of 1 GiB (one is offline), although MemTotal says 7.7 GiB.
  EXPECT_EQ(PhysicalMemoryGb(MachineA()), 3);
  // No memory blocks: MemTotal 3.5 GiB rounded up.
  EXPECT_EQ(PhysicalMemoryGb(MachineB()), 4);
  EXPECT_EQ(PhysicalMemoryGb(Empty()), 0);

  EXPECT_EQ(AvailableMemoryText(MachineA()), "3145MB");  // 3221225 kB >> 10
  EXPECT_EQ(AvailableMemoryText(MachineB()), "1024MB");  // MemFree where MemAvailable is missing
  EXPECT_EQ(AvailableMemoryText(Empty()), "DEFAULT_VALUE");
}

TEST(MemoryFacts, CpuListForms) {
  EXPECT_EQ(CountCpuList("0"), 1);
  EXPECT_EQ(CountCpuList("0-7\n"), 8);
  EXPECT_EQ(CountCpuList("0-1,4-5,9"), 5);
  EXPECT_EQ(CountCpuList(""), std::nullopt);
  EXPECT_EQ(CountCpuList("3-1"), std::nullopt);
  EXPECT_EQ(CountCpuList("0-"), std::nullopt);
  EXPECT_EQ(CountCpuList("a"), std::nullopt);
}

TEST(MemoryFacts, SummaryText) {
  EXPECT_EQ(MemorySummaryText({8ull << 30, (3ull << 30) + 5}), "3GB（可用）/ 8GB（总内存）");
  EXPECT_EQ(MemorySummaryText({(8ull << 30) + 1, 0}), "0GB（可用）/ 9GB（总内存）");
  EXPECT_EQ(MemorySummaryText({0, 0}), "");
}

TEST(LocaleFacts, NamesToLocaleAndRegion) {
  struct Case {
    const char* name;
    const char* locale;
    const char* region;
  } cases[] = {
      {"zh_CN.UTF-8", "zh-CN", "CN"},
      {"en_US", "en-US", "US"},
      {"de_DE@euro", "de-DE", "DE"},
      {"es_419.UTF-8", "es-419", "419"},
      {"fr", "fr-DEFAULT_VALUE", "DEFAULT_VALUE"},
      {"C.UTF-8", "DEFAULT_VALUE-DEFAULT_VALUE", "DEFAULT_VALUE"},
      {"POSIX", "DEFAULT_VALUE-DEFAULT_VALUE", "DEFAULT_VALUE"},
      {"", "DEFAULT_VALUE-DEFAULT_VALUE", "DEFAULT_VALUE"},
  };
  for (const auto& c : cases) {
    auto parts = ParseLocaleName(c.name);
    EXPECT_EQ(LocaleText(parts), c.locale) << c.name;
    EXPECT_EQ(RegionText(parts), c.region) << c.name;
  }
}

TEST(LocaleFacts, LcAllWinsOverLang) {
  setenv("LANG", "en_US.UTF-8", 1);
  setenv("LC_ALL", "zh_TW.UTF-8", 1);
  EXPECT_EQ(QueryLocale(), "zh-TW");
  unsetenv("LC_ALL");
  EXPECT_EQ(QueryLocale(), "en-US");
  EXPECT_EQ(QueryRegion(), "US");
}

TEST(PowerAndBoard, LaptopOnBatteryAndDesktop) {
  // A system battery and a mains adapter that is offline; the mouse battery does not count.
  PowerStatus a = ReadPowerStatus(MachineA());
  EXPECT_EQ(a.laptop, 1);
  EXPECT_EQ(a.ac_status, 0);
  // No power supply at all: a machine without a battery runs on mains.
  PowerStatus b = ReadPowerStatus(MachineB());
  EXPECT_EQ(b.laptop, 0);
  EXPECT_EQ(b.ac_status, 1);

  EXPECT_EQ(ReadBaseBoardVendor(MachineA()), "ASUSTeKCOMPUTERINC.");
  EXPECT_EQ(ReadBaseBoardProduct(MachineA()), "PRIME B450M-A");
  EXPECT_EQ(ReadBaseBoardVendor(MachineB()), "");
  EXPECT_EQ(CleanBaseBoardVendor("Manufacturer  \r\nMicro-Star International Co., Ltd.\r\n"),
            "Micro-StarInternationalCo.,Ltd.");
}

TEST(DisplayAdapters, PciAndDrmDevicesWithDatabaseNames) {
  auto list = ListDisplayAdapters(MachineA(), "6.1.0-test");
  ASSERT_EQ(list.size(), 3u);

  EXPECT_EQ(list[0].vendor, 1);
  EXPECT_EQ(list[0].description, "Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]");
  EXPECT_EQ(list[0].device_id, "3E92");
  EXPECT_EQ(list[0].driver_version, "6.1.0-test");  // built into the kernel
  EXPECT_EQ(list[0].driver_date, "");

  EXPECT_EQ(list[1].vendor, 3);
  EXPECT_EQ(list[1].description, "NVIDIA Corporation GP107 [GeForce GTX 1050 Ti]");
  EXPECT_EQ(list[1].device_id, "1C82");
  EXPECT_EQ(list[1].driver_version, "535.129.03");  // the module's own version

  // A firmware frame buffer: not on PCI, named by its driver.
  EXPECT_EQ(list[2].vendor, 0);
  EXPECT_EQ(list[2].description, "simple-framebuffer");
  EXPECT_EQ(list[2].device_id, "");

  EXPECT_TRUE(ListDisplayAdapters(MachineB(), "x").empty());
  EXPECT_EQ(AdapterSummaryText(list),
            "Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]()\n"
            "NVIDIA Corporation GP107 [GeForce GTX 1050 Ti]()\nsimple-framebuffer()");
}

TEST(DisplayAdapters, HardwareIdClassification) {
  std::string id = PciHardwareId(0x10de, 0x1c82, 0x1043, 0x8613, 0xa1);
  EXPECT_EQ(id, "PCI\\VEN_10DE&DEV_1C82&SUBSYS_86131043&REV_A1");
  EXPECT_EQ(ClassifyGpuVendor(id), 3);
  EXPECT_EQ(ClassifyGpuVendor("PCI\\VEN_1002&DEV_73BF"), 2);
  EXPECT_EQ(ClassifyGpuVendor("PCI\\VEN_8086&DEV_3E92"), 1);
  EXPECT_EQ(ClassifyGpuVendor("ACPI\\VEN_5143&DEV_0636"), 4);
  EXPECT_EQ(ClassifyGpuVendor("PCI\\VEN_1AF4&DEV_1050"), 0);
  EXPECT_EQ(DeviceIdFromHardwareId("PCI\\VEN_1AF4&DEV_10f0&SUBSYS"), "10f0");
  EXPECT_EQ(DeviceIdFromHardwareId("ROOT\\BASICDISPLAY"), "");
}

TEST(PciIds, LookupStaysInsideItsVendor) {
  std::string db = *ReadPciIdsDatabase(MachineA());
  PciNames n = LookupPciNames(db, 0x10de, 0x1c81);
  EXPECT_EQ(n.vendor, "NVIDIA Corporation");
  EXPECT_EQ(n.device, "GP107 [GeForce GTX 1050]");
  // 3e92 belongs to Intel; under NVIDIA it is unknown, and subsystem lines never match.
  EXPECT_EQ(LookupPciNames(db, 0x10de, 0x3e92).device, "");
  EXPECT_EQ(LookupPciNames(db, 0x10de, 0x1043).device, "");
  EXPECT_EQ(LookupPciNames(db, 0x1234, 0x1111).vendor, "");
  // The class section is not a vendor list.
  EXPECT_EQ(LookupPciNames("C 03  Display controller\n\t00  VGA\n", 0x0003, 0).vendor, "");
}

TEST(Screen, DrmConnectorAndEdidSize) {
  ScreenInfo s = ReadDrmScreen(MachineA());
  ASSERT_TRUE(s.found);
  EXPECT_EQ(ScreenResolutionText(s), "1920x1080");
  EXPECT_EQ(s.width_mm, 530);
  EXPECT_EQ(s.height_mm, 300);
  EXPECT_EQ(ScreenInchesText(s), "24.0");
  EXPECT_EQ(DpiScaleText(s, ""), "1.00");

  ScreenInfo none = ReadDrmScreen(MachineB());
  EXPECT_FALSE(none.found);
  EXPECT_EQ(ScreenResolutionText(none), "0x0");
  EXPECT_EQ(ScreenInchesText(none), "-1");
  EXPECT_EQ(DpiScaleText(none, ""), "0.00");
  EXPECT_EQ(DpiScaleText(none, "1.5"), "1.5");  // the store's own setting wins
}

TEST(Screen, EdidAndXResources) {
  std::vector<uint8_t> edid(128, 0);
  EXPECT_EQ(EdidImageSizeMm(edid), std::nullopt);  // no header
  const uint8_t header[8] = {0, 255, 255, 255, 255, 255, 255, 0};
  std::copy(header, header + 8, edid.begin());
  EXPECT_EQ(EdidImageSizeMm(edid), std::nullopt);  // no size (a projector)
  edid[21] = 34;
  edid[22] = 19;
  EXPECT_EQ(EdidImageSizeMm(edid), std::make_pair(340, 190));
  EXPECT_EQ(EdidImageSizeMm(std::span(edid).first(100)), std::nullopt);

  EXPECT_EQ(XftDpiFromResources("Xft.antialias:\t1\nXft.dpi:\t120\n"), 120.0);
  EXPECT_EQ(XftDpiFromResources("Xft.dpi: abc\n"), std::nullopt);
  EXPECT_EQ(XftDpiFromResources(""), std::nullopt);
  ScreenInfo s{true, 2560, 1440, 600, 340, 120.0};
  EXPECT_EQ(DpiScaleText(s, ""), "1.25");
}

TEST(SystemSummary, CpuModelName) {
  EXPECT_EQ(CpuModelName(MachineA()), "Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz");
  EXPECT_EQ(CpuModelName(MachineB()), "");
}

TEST(VirtualizationSources, KvmAndProcessorFlags) {
  // A regular file where the device should be is not KVM; the module says KVM exists.
  EXPECT_FALSE(FirmwareVtEnabled(MachineA()));
  EXPECT_TRUE(CanQueryFirmwareVt(MachineA()));
  EXPECT_FALSE(CanQueryFirmwareVt(MachineB()));
  // "ept" stands in the "vmx flags" line of the first processor ("ept_x_only" is not it).
  EXPECT_TRUE(SecondLevelTranslationPresent(MachineA()));
  EXPECT_FALSE(SecondLevelTranslationPresent(MachineB()));
}

}  // namespace
}  // namespace envinfo
