// The graphics detector with a replaced probe, report and clock, over a sandboxed registry;
// the report parser on a fixture report; the real EGL probe.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "base/reg_helpers.h"
#include "envinfo/graphic_info_detector.h"
#include "envinfo/product_keys.h"
#include "sandbox.h"

namespace envinfo {
namespace {

using base::reg::kHKCU;
using base::reg::kHKLM;

// The fixed clock in milliseconds, and one day in milliseconds; the seven-day freshness limit is
// tested as kNow - 7 * kDay.
constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kDay = 86'400'000;

// The file is opened in binary mode, so the report reaches the parser byte for byte, with no
// newline translation.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(envinfo_test::Fixture(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A successful probe whose version string starts "4.6.0". The release number keeps all of it,
// while core_version supplies the separate major and minor numbers.
OpenGlProbeResult Nvidia() {
  OpenGlProbeResult r;
  r.ok = true;
  r.core_version = std::make_pair(4, 6);
  r.vendor = "NVIDIA Corporation";
  r.renderer = "NVIDIA GeForce GTX 1050 Ti/PCIe/SSE2";
  r.version = "4.6.0 NVIDIA 535.129.03";
  return r;
}

class GraphicsTest : public envinfo_test::SandboxTest {
 protected:
  // The probe and report hooks read probe_result and cards when they are called, so a test may
  // change those before building a detector. The counters are atomic because the report can run on
  // the detector's own task. A 1 ms delay step shortens the store's delayed report to
  // milliseconds.
  GraphicInfoDetector::Options Make(const std::string& exe) {
    GraphicInfoDetector::Options o;
    o.exe_name = exe;
    o.probe = [this] {
      ++probes;
      return probe_result;
    };
    o.dxdiag = [this] {
      ++reports;
      return cards;
    };
    o.now_ms = [] { return kNow; };
    o.report_delay_step = std::chrono::milliseconds(1);
    return o;
  }
  // The cache lives in one subkey per executable name, while report results share the dxdiag.exe
  // subkey; probe times are kept under the duration key as "FetchOpenglInfo" plus the executable
  // name.
  std::string Key(const std::string& exe) { return std::string(keys::kGraphicInfo) + "\\" + exe; }
  std::string DxKey() { return std::string(keys::kGraphicInfo) + "\\dxdiag.exe"; }

  std::atomic<int> probes{0};
  std::atomic<int> reports{0};
  OpenGlProbeResult probe_result = Nvidia();
  // In the fixture, card 0 is the integrated adapter and card 1 the discrete one.
  std::vector<DxDiagCard> cards = ParseDxDiagReport(ReadFixture("dxdiag_two_cards.txt"));
};

// With no recorded probe time the first detector probes once. It writes the renderer and version
// numbers under its executable's subkey and kNow as the probe time. Later detectors read that
// cache in their constructor.
TEST_F(GraphicsTest, StaleCacheProbesRecordsAndIsFreshAfterwards) {
  {
    GraphicInfoDetector d(Make("KelvaneInstaller.exe"));
    d.DetectAndWait();
    EXPECT_TRUE(d.ready());
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(d.opengl_version(), "4.6.0");
    EXPECT_EQ(d.opengl_major(), 4);
    EXPECT_EQ(d.opengl_minor(), 6);
    EXPECT_EQ(d.vendor_class(), "NVIDIA");
    d.WaitForReport();
  }
  EXPECT_EQ(reports, 0);  // the installer never runs the report
  EXPECT_EQ(base::reg::ReadString(kHKLM, Key("KelvaneInstaller.exe"), "OpenglRenderer"),
            "NVIDIA GeForce GTX 1050 Ti/PCIe/SSE2");
  EXPECT_EQ(base::reg::ReadNumber(kHKLM, Key("KelvaneInstaller.exe"), "OpenglMinorVersion", -1), 6);
  EXPECT_EQ(base::reg::ReadNumber(kHKCU, keys::kDuration, "FetchOpenglInfoKelvaneInstaller.exe", 0), kNow);

  // Next process: the cache is fresh and answers without a probe.
  GraphicInfoDetector again(Make("KelvaneInstaller.exe"));
  // The answer is available before any DetectAndWait, which shows the cached values are loaded at
  // construction.
  EXPECT_EQ(again.opengl_renderer(), "NVIDIA GeForce GTX 1050 Ti/PCIe/SSE2");
  EXPECT_EQ(again.vendor_class(), "NVIDIA");
  again.DetectAndWait();
  EXPECT_EQ(probes, 1);

  // Another executable has its own probe time: it probes.
  GraphicInfoDetector other(Make("KelvaneStoreHelper.exe"));
  // No probe time is recorded for this name, so it probes even though another executable's cache
  // is fresh.
  other.DetectAndWait();
  EXPECT_EQ(probes, 2);
}

// The age is kNow minus the recorded time. Exactly 7 * kDay does not trigger a probe and one
// millisecond more does, so only an age strictly greater than seven days counts as stale.
TEST_F(GraphicsTest, SevenDayBoundary) {
  base::reg::WriteNumber(kHKCU, keys::kDuration, "FetchOpenglInfoKelvaneInstaller.exe", kNow - 7 * kDay);
  GraphicInfoDetector exact(Make("KelvaneInstaller.exe"));
  exact.DetectAndWait();
  EXPECT_EQ(probes, 0);  // exactly 7 days old is not yet stale
  base::reg::WriteNumber(kHKCU, keys::kDuration, "FetchOpenglInfoKelvaneInstaller.exe", kNow - 7 * kDay - 1);
  GraphicInfoDetector stale(Make("KelvaneInstaller.exe"));
  stale.DetectAndWait();
  EXPECT_EQ(probes, 1);
}

TEST_F(GraphicsTest, FailedProbeKeepsFactsAndRecordsTime) {
  base::reg::WriteString(kHKLM, Key("KelvaneInstaller.exe"), "OpenglRenderer", "Radeon RX 580");
  base::reg::WriteString(kHKLM, Key("KelvaneInstaller.exe"), "OpenglVersion", "4.6");
  base::reg::WriteNumber(kHKLM, Key("KelvaneInstaller.exe"), "OpenglMajorVersion", 4);
  // A default result has ok false. The cached renderer and version stay, in memory and in the
  // registry, but the probe time is still updated, so the next probe waits another seven days.
  probe_result = OpenGlProbeResult{};  // no context could be made
  GraphicInfoDetector d(Make("KelvaneInstaller.exe"));
  EXPECT_EQ(d.vendor_class(), "AMD");
  d.DetectAndWait();
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(d.opengl_renderer(), "Radeon RX 580");
  EXPECT_EQ(d.opengl_version(), "4.6");
  EXPECT_EQ(base::reg::ReadNumber(kHKCU, keys::kDuration, "FetchOpenglInfoKelvaneInstaller.exe", 0), kNow);
  EXPECT_EQ(base::reg::ReadString(kHKLM, Key("KelvaneInstaller.exe"), "OpenglRenderer"), "Radeon RX 580");
}

TEST_F(GraphicsTest, StoreFillsPrimaryAndSecondAdapterFromTheReport) {
  GraphicInfoDetector d(Make("KelvaneStore.exe"));
  d.DetectAndWait();
  d.WaitForReport();
  EXPECT_EQ(reports, 1);
  // NVIDIA decides: card 1 is the primary, card 0 the second adapter.
  EXPECT_EQ(d.driver_version(), " 31.0.15.3623");
  EXPECT_EQ(d.driver_publish_date(), " 6/15/2023 8:00:00 AM");
  EXPECT_EQ(d.second_renderer(), " Intel(R) UHD Graphics 630");
  EXPECT_EQ(d.second_vendor(), " Intel Corporation");
  EXPECT_EQ(d.second_driver_version(), " 31.0.101.2111");
  EXPECT_EQ(d.card_count(), 2);
  EXPECT_EQ(base::reg::ReadNumber(kHKLM, DxKey(), "GraphicCardCount", 0), 2);
  EXPECT_EQ(base::reg::ReadString(kHKLM, DxKey(), "SecondGCRenderer"), " Intel(R) UHD Graphics 630");

  // Another store process with a fresh cache and a recorded count starts no report.
  GraphicInfoDetector next(Make("KelvaneStore.exe"));
  // The recorded card count is read at construction; with that count and a fresh cache, no second
  // report is started.
  EXPECT_EQ(next.card_count(), 2);
  next.DetectAndWait();
  next.WaitForReport();
  EXPECT_EQ(reports, 1);
}

// Cards that arrive before any OpenGL vendor is known are kept, not matched. The later probe
// supplies the vendor and the kept cards are then assigned.
TEST_F(GraphicsTest, CardsThatArriveBeforeTheVendorWaitForTheProbe) {
  GraphicInfoDetector d(Make("KelvaneStore.exe"));
  d.RunReportAndFill();  // no OpenGL vendor yet: the cards are kept
  EXPECT_EQ(d.second_renderer(), "");
  d.DetectAndWait();     // the probe finds NVIDIA and fills from the kept cards
  d.WaitForReport();
  EXPECT_EQ(d.second_renderer(), " Intel(R) UHD Graphics 630");
  EXPECT_EQ(d.driver_version(), " 31.0.15.3623");
}

// With one card only the primary fields are set; GraphicCardCount becomes 1, and no
// SecondGCRenderer value is written at all.
TEST_F(GraphicsTest, OneDeviceSetsPrimaryOnly) {
  cards.resize(1);  // the Intel card alone
  probe_result.vendor = "Intel";
  probe_result.renderer = "Mesa Intel(R) UHD Graphics 630 (CFL GT2)";
  GraphicInfoDetector d(Make("KelvaneStore.exe"));
  d.DetectAndWait();
  d.WaitForReport();
  EXPECT_EQ(d.driver_version(), " 31.0.101.2111");
  EXPECT_EQ(d.second_renderer(), "");
  EXPECT_EQ(d.card_count(), 1);
  EXPECT_EQ(base::reg::ReadNumber(kHKLM, DxKey(), "GraphicCardCount", 0), 1);
  EXPECT_FALSE(base::reg::ValueExists(kHKLM, DxKey(), "SecondGCRenderer"));
}

// With a cache one day old there is no probe, but the store still runs the report after a delay,
// and the cached vendor lets it fill as soon as the cards arrive.
TEST_F(GraphicsTest, FreshStoreCacheDelaysTheReportAndStopsWithTheDetector) {
  base::reg::WriteString(kHKLM, Key("KelvaneStore.exe"), "OpenglVendor", "NVIDIA Corporation");
  base::reg::WriteString(kHKLM, Key("KelvaneStore.exe"), "OpenglRenderer", "NVIDIA GeForce GTX 1050 Ti");
  base::reg::WriteNumber(kHKCU, keys::kDuration, "FetchOpenglInfoKelvaneStore.exe", kNow - kDay);
  {
    // 60 steps of 1 ms, then the report fills at once (the vendor is known from the cache).
    GraphicInfoDetector d(Make("KelvaneStore.exe"));
    d.DetectAndWait();
    d.WaitForReport();
    EXPECT_EQ(probes, 0);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(d.second_renderer(), " Intel(R) UHD Graphics 630");
  }
  base::reg::DeleteValue(kHKLM, DxKey(), "GraphicCardCount");
  base::reg::DeleteValue(kHKLM, DxKey(), "SecondGCRenderer");
  // Deleting the recorded count and second renderer makes the next detector schedule the report
  // again. A 10 s step then shows that destruction cuts the wait short: under 2 s in total, and
  // the report count stays at 1.
  auto slow = Make("KelvaneStore.exe");
  slow.report_delay_step = std::chrono::seconds(10);
  auto start = std::chrono::steady_clock::now();
  {
    GraphicInfoDetector d(slow);
    d.DetectAndWait();
  }  // destroyed during the wait: the task ends at once and runs no report
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(reports, 1);

  // The installer never starts the delayed report.
  GraphicInfoDetector installer(Make("KelvaneInstaller.exe"));
  // The installer's probe time and cache are written after construction; whatever the cache state,
  // its DetectAndWait and WaitForReport start no report.
  base::reg::WriteNumber(kHKCU, keys::kDuration, "FetchOpenglInfoKelvaneInstaller.exe", kNow);
  base::reg::WriteString(kHKLM, Key("KelvaneInstaller.exe"), "OpenglRenderer", "X");
  installer.DetectAndWait();
  installer.WaitForReport();
  EXPECT_EQ(reports, 1);
}

// When the vendor text is generic, the renderer text can decide the class, while a software
// renderer gives "UNKNOWN". The lowercase hardware names in the last case do not match, yet the
// lowercase vendor in the sixth case still does.
TEST(Graphics, VendorClassAndVersionText) {
  struct Case {
    const char* vendor;
    const char* renderer;
    const char* want;
  } cases[] = {
      {"NVIDIA Corporation", "GeForce", "NVIDIA"},
      {"ATI Technologies Inc.", "Radeon RX 580", "AMD"},
      {"Mesa", "AMD Radeon Graphics (radeonsi)", "AMD"},
      {"Intel", "Mesa Intel(R) UHD", "Intel"},
      {"Qualcomm", "Adreno (TM) 690", "Qualcomm"},
      {"microsoft corporation", "GDI Generic", "Microsoft"},
      {"Mesa", "llvmpipe (LLVM 15.0.6, 256 bits)", "UNKNOWN"},
      {"nvidia", "geforce", "UNKNOWN"},  // the hardware names respect case
  };
  for (const auto& c : cases) EXPECT_EQ(GraphicsVendorClass(c.vendor, c.renderer), c.want) << c.renderer;
  // Keeps the leading version number up to the first space; a string with no space comes back
  // whole.
  EXPECT_EQ(OpenGlReleaseNumber("4.5 (Compatibility Profile) Mesa 22.3.6"), "4.5");
  EXPECT_EQ(OpenGlReleaseNumber("4.6.0"), "4.6.0");
  // The store name matches regardless of case.
  EXPECT_TRUE(IsStoreExecutable("kelvanestore.exe"));
  EXPECT_FALSE(IsStoreExecutable("KelvaneInstaller.exe"));
}

// A card counts only inside the Display Devices section, and only when it has both a Card name
// line and a Driver Date/Size line. Field lines that precede any card name are ignored.
TEST(DxDiagReport, ParsesDisplayDevicesOnly) {
  auto list = ParseDxDiagReport(ReadFixture("dxdiag_two_cards.txt"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (DxDiagCard{" Intel(R) UHD Graphics 630", " Intel Corporation", " 31.0.101.2111",
                                 " 7/1/2022 8:00:00 AM"}));
  EXPECT_EQ(list[1].card_name, " NVIDIA GeForce GTX 1050 Ti");
  EXPECT_EQ(list[1].driver_date, " 6/15/2023 8:00:00 AM");

  // Field lines outside a card and a card without its date line are not cards.
  EXPECT_TRUE(ParseDxDiagReport("Display Devices\nManufacturer: X\nDriver Date/Size: 1/1/2020, 1\n").empty());
  // This card never reaches its date line, so it yields no entry.
  EXPECT_TRUE(ParseDxDiagReport("Display Devices\nCard name: A\nManufacturer: X\n").empty());
  EXPECT_TRUE(ParseDxDiagReport("Card name: A\nDriver Date/Size: 1\n").empty());  // no section
  // The report path is the given directory plus the executable's stem and "_dxdiag.log".
  EXPECT_EQ(DxDiagReportPath("/tmp/Marovin/Kelvane", "KelvaneStore.exe"),
            std::filesystem::path("/tmp/Marovin/Kelvane/KelvaneStore_dxdiag.log"));
  // No dxdiag on this system: an empty list.
  EXPECT_TRUE(RunDxDiagReport("/tmp/kv_no_report.log").empty());
}

// DISPLAY is removed so the probe has to work without a display server; it is put back only if it
// held a non-empty value. The run must finish within 20 seconds.
TEST(OpenGlProbe, RealMachineAnswersWithoutADisplay) {
  const char* display = std::getenv("DISPLAY");
  std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  auto start = std::chrono::steady_clock::now();
  OpenGlProbeResult r = ProbeOpenGl();
  auto took = std::chrono::steady_clock::now() - start;
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_LT(took, std::chrono::seconds(20));
  ASSERT_TRUE(r.ok) << "no OpenGL through EGL (Mesa's EGL and DRI packages are dependencies)";
  EXPECT_FALSE(r.renderer.empty());
  EXPECT_FALSE(r.version.empty());
  ASSERT_TRUE(r.core_version.has_value());
  // The version is folded as major * 10 + minor, so for example 4.6 gives 46; the check requires
  // at least 3.2.
  EXPECT_GE(r.core_version->first * 10 + r.core_version->second, 32);
}

}  // namespace
}  // namespace envinfo
