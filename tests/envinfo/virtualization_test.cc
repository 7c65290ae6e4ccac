// Virtualization state: the decision rules, the registry record, the driver probe and the
// env_status parameters.
#include <gtest/gtest.h>

#include "base/reg_helpers.h"
#include "envinfo/graphic_info_detector.h"
#include "envinfo/virtualization.h"
#include "sandbox.h"

namespace envinfo {
namespace {

using base::reg::kHKLM;
using base::reg::kProductKey;

// Each test of this fixture gets its own KELVANE_ROOT, so registry values written by one test are
// not seen by the next.
class VirtualizationTest : public envinfo_test::SandboxTest {};

// The cases trace these rules: a running hypervisor (1) gives 1 whatever the support and firmware
// flag. Otherwise an unknown support (-1) gives -1, support 1 follows the firmware flag, and
// support 0 gives 0.
TEST(Virtualization, EnabledRule) {
  struct Case {
    int hypervisor, support;
    bool firmware;
    int want;
  } cases[] = {
      {1, 0, false, 1},   // a running hypervisor uses the extensions already
      {1, -1, false, 1},
      {0, -1, true, -1},  // neither Intel nor AMD
      {-1, -1, false, -1},
      {0, 1, true, 1},
      {0, 1, false, 0},   // supported, switched off in the firmware
      {0, 0, true, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VtEnabledFrom(c.hypervisor, c.support, c.firmware), c.want)
        << c.hypervisor << " " << c.support << " " << c.firmware;
  }
}

// hyperv_state copies the hypervisor answer when it is 0 or 1 and is absent for -1. vt_state is
// absent exactly where VtEnabledFrom would give -1. When can_query is false both are absent, even
// with every other input known.
TEST(Virtualization, RecordRule) {
  struct Case {
    bool can_query;
    int hypervisor, support;
    bool firmware;
    std::optional<int64_t> hyperv, vt;
  } cases[] = {
      {true, 1, 0, false, 1, 1},
      {true, 0, 1, true, 0, 1},
      {true, 0, 1, false, 0, 0},
      {true, 0, -1, true, 0, std::nullopt},  // unknown vendor: no VtState
      {true, -1, 1, true, std::nullopt, 1},
      {false, 1, 1, true, std::nullopt, std::nullopt},  // firmware setting unknowable
  };
  for (const auto& c : cases) {
    auto r = ComputeVirtualizationRecord(c.can_query, c.hypervisor, c.support, c.firmware);
    EXPECT_EQ(r.hyperv_state, c.hyperv) << c.hypervisor << " " << c.support;
    EXPECT_EQ(r.vt_state, c.vt) << c.hypervisor << " " << c.support;
  }
}

// HyperVState is read with a default of -2, so reading 0 proves the value was written, while
// VtState, which has no value here, must not exist at all. The second record has a known vt_state
// and is checked to be stored as a 64-bit number.
TEST_F(VirtualizationTest, RecordWritesOnlyKnownValues) {
  WriteVirtualizationRecord(ComputeVirtualizationRecord(true, 0, -1, false));
  EXPECT_EQ(base::reg::ReadNumber(kHKLM, kProductKey, "HyperVState", -2), 0);
  EXPECT_FALSE(base::reg::ValueExists(kHKLM, kProductKey, "VtState"));

  WriteVirtualizationRecord(ComputeVirtualizationRecord(true, 0, 1, true));
  auto v = platform::reg::GetValue(kHKLM, kProductKey, "VtState");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, platform::kRegQword);
  EXPECT_EQ(*v->AsNumber(), 1u);
}

// The callback receives the folder joined with cpuinfo_signed.sys. A probe whose device did not
// open gives -1, is not repeated on the same object, and leaves VtState unwritten.
TEST_F(VirtualizationTest, DriverProbeRunsOncePerProcess) {
  int calls = 0;
  std::filesystem::path asked;
  VtDriverProbe missing([&](const std::filesystem::path& p) {
    ++calls;
    asked = p;
    return platform::VtDriverAnswer{false, -1};
  });
  EXPECT_EQ(missing.Probe("/opt/store/5.1"), -1);
  EXPECT_EQ(asked, std::filesystem::path("/opt/store/5.1/cpuinfo_signed.sys"));
  EXPECT_EQ(missing.Probe("/opt/store/5.1"), -1);
  EXPECT_EQ(calls, 1);  // a failed probe is not repeated
  EXPECT_FALSE(base::reg::ValueExists(kHKLM, kProductKey, "VtState"));

  VtDriverProbe no_dir([&](const std::filesystem::path&) {
    ++calls;
    return platform::VtDriverAnswer{true, 1};
  });
  // An empty folder gives -1 without calling this object's callback: calls is still 1 from the
  // first probe.
  EXPECT_EQ(no_dir.Probe(""), -1);
  EXPECT_EQ(calls, 1);

  // An answered probe returns the driver's state and also records it as VtState.
  VtDriverProbe answered([](const std::filesystem::path&) { return platform::VtDriverAnswer{true, 0}; });
  EXPECT_EQ(answered.Probe("/opt/store/5.1"), 0);
  EXPECT_EQ(base::reg::ReadNumber(kHKLM, kProductKey, "VtState", -2), 0);

  // The Linux driver layer has no such driver.
  platform::VtDriverAnswer real = platform::ProbeVtDriver("/nonexistent/cpuinfo_signed.sys");
  EXPECT_FALSE(real.device_opened);
  EXPECT_EQ(real.state, -1);
}

// The record written from the live sources is compared with one recomputed from the same queries.
// The read lambda turns a missing value into nullopt, so a value that should be absent only
// matches when it really is absent.
TEST_F(VirtualizationTest, StartupRecordOnThisMachine) {
  GraphicInfoDetector graphics(GraphicInfoDetector::SystemOptions());
  RecordVirtualizationState(graphics, nullptr);
  const SystemFiles& sys = SystemFiles::Real();
  auto want = ComputeVirtualizationRecord(CanQueryFirmwareVt(sys), IsHypervisorPresent(), QueryVtSupport(),
                                          FirmwareVtEnabled(sys));
  auto read = [](const char* name) -> std::optional<int64_t> {
    if (!base::reg::ValueExists(kHKLM, kProductKey, name)) return std::nullopt;
    return base::reg::ReadNumber(kHKLM, kProductKey, name, -99);
  };
  EXPECT_EQ(read("HyperVState"), want.hyperv_state);
  EXPECT_EQ(read("VtState"), want.vt_state);
  // The graphics detection ran after the record.
  EXPECT_TRUE(graphics.ready());
}

// The arguments are source, hypervisor, firmware flag, support, EPT flag and board vendor.
// vt_state is the raw firmware flag, not the VtEnabledFrom result, which the last line shows to be
// 1 for the same inputs.
TEST(Virtualization, EnvStatusParameters) {
  // Hypervisor present but firmware flag absent: vt_state "0" although VT counts as usable.
  auto p = BuildEnvStatusParams("KelvaneInstaller.exe", 1, false, -1, true, "LENOVO");
  EXPECT_EQ(p, (std::map<std::string, std::string>{{"source", "KelvaneInstaller.exe"},
                                                     {"hyperv_state", "1"},
                                                     {"vt_state", "0"},
                                                     {"vt_support", "-1"},
                                                     {"ept_state", "1"},
                                                     {"base_board_vendor", "LENOVO"}}));
  EXPECT_EQ(VtEnabledFrom(1, -1, false), 1);
}

// The sink is called once with the event code and six parameters built from the live queries. Here
// too vt_state is the firmware flag written as "1" or "0".
TEST(Virtualization, ReportEnvStatusGoesThroughTheSink) {
  std::string code;
  std::map<std::string, std::string> params;
  int calls = 0;
  ReportEnvStatus("KelvaneInstaller.exe", [&](const std::string& c, const std::map<std::string, std::string>& p) {
    ++calls;
    code = c;
    params = p;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(code, "env_status");
  EXPECT_EQ(params.size(), 6u);
  EXPECT_EQ(params["source"], "KelvaneInstaller.exe");
  EXPECT_EQ(params["hyperv_state"], std::to_string(IsHypervisorPresent()));
  EXPECT_EQ(params["vt_support"], std::to_string(QueryVtSupport()));
  EXPECT_EQ(params["vt_state"], FirmwareVtEnabled(SystemFiles::Real()) ? "1" : "0");
}

}  // namespace
}  // namespace envinfo
