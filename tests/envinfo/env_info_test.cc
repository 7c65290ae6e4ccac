// The env_info record: product facts in their places, the static part fixed on first use,
// the JSON object's keys and types; the system summary's rows.
#include <gtest/gtest.h>

#include <fstream>

#include "base/reg_helpers.h"
#include "envinfo/cpuid.h"
#include "envinfo/env_info.h"
#include "envinfo/locale_facts.h"
#include "envinfo/memory_facts.h"
#include "envinfo/os_facts.h"
#include "envinfo/performance_mode.h"
#include "envinfo/product_keys.h"
#include "envinfo/system_summary.h"
#include "envinfo/virtualization.h"
#include "sandbox.h"

namespace envinfo {
namespace {

// Fixed answers for the product queries. store_dir, store_exe, open_time and free_bytes are
// public, so a test can change them between two collections and see which fields are read again.
// KindVersion answers "v" plus the kind it was asked for, so "v1", "v2" and "v3" show which kind
// each version field requested.
class FakeProduct : public ProductFacts {
 public:
  std::string DeviceId() override { return "6F1C2E9A-device"; }
  int64_t ClientType() override { return 3; }
  int64_t PreDownloadSwitch() override { return 0; }
  std::string KindVersion(int kind) override { return "v" + std::to_string(kind); }
  std::string ProductVersion() override { return "5.2.1.1001"; }
  // 4294967301 is 2^32 + 5. Because it lies above the 32-bit range, the expected media_channel
  // text proves the id is printed in full, without truncation.
  uint64_t ChannelId() override { return 4294967301ull; }
  std::filesystem::path StoreVersionDir() override { return store_dir; }
  std::filesystem::path StoreExePath() override { return store_exe; }
  int64_t AppStoreLaunchTime() override { return open_time; }
  uint64_t LargestVolumeFreeBytes() override { return free_bytes; }

  std::filesystem::path store_dir, store_exe;
  int64_t open_time = 1700000123;
  // Five trillion bytes is also above 32 bits; max_disk_size must carry it unchanged.
  uint64_t free_bytes = 5'000'000'000'000ull;
};

class EnvInfoTest : public envinfo_test::SandboxTest {
 protected:
  // Uses the installer executable's name and a probe that always succeeds with fixed strings and a
  // fixed clock. The graphics fields in the record therefore come from these strings, not from the
  // machine's own adapter.
  GraphicInfoDetector::Options GraphicsOptions() {
    GraphicInfoDetector::Options o;
    o.exe_name = "KelvaneInstaller.exe";
    o.probe = [] {
      OpenGlProbeResult r;
      r.ok = true;
      r.vendor = "Intel";
      r.renderer = "Mesa Intel(R) UHD Graphics 630 (CFL GT2)";
      r.version = "4.6 (Compatibility Profile) Mesa 22.3.6";
      return r;
    };
    o.now_ms = [] { return int64_t{1'700'000'000'000}; };
    return o;
  }
};

TEST_F(EnvInfoTest, ProductAndMachineFactsInTheirPlaces) {
  auto product = std::make_shared<FakeProduct>();
  product->store_exe = root_ / "KelvaneStore.exe";
  // The store executable has to exist for its creation time to be non-zero; the test then expects
  // zeb_install_time to lie within the last ten minutes.
  std::ofstream(product->store_exe) << "x";
  GraphicInfoDetector graphics(GraphicsOptions());
  EnvCollector collector(product, graphics, nullptr);
  setenv("LANG", "zh_CN.UTF-8", 1);
  EnvInfo e = collector.Collect();

  EXPECT_TRUE(graphics.ready());
  EXPECT_EQ(e.graphics_model, "Mesa Intel(R) UHD Graphics 630 (CFL GT2)");
  EXPECT_EQ(e.graphics_vendor, "Intel");
  EXPECT_EQ(e.guid, "6F1C2E9A-device");
  EXPECT_EQ(e.client_type, 3);
  EXPECT_EQ(e.oem_type, 0);
  EXPECT_EQ(e.is_auto_pre_download, 0);
  EXPECT_EQ(e.kelvane_version, "v1");
  EXPECT_EQ(e.vemu_version, "v2");
  EXPECT_EQ(e.image_version, "v3");
  EXPECT_EQ(e.main_version, "5.2.1.1001");
  EXPECT_EQ(e.media_channel, "4294967301");
  EXPECT_EQ(e.max_disk_size, 5'000'000'000'000ull);
  EXPECT_EQ(e.zeb_open_time, 1700000123u);
  auto now = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_LE(e.zeb_install_time, now);
  EXPECT_GT(e.zeb_install_time, now - 600);
  EXPECT_EQ(e.login_openid, "");
  EXPECT_EQ(e.login_type, "");
  EXPECT_EQ(e.region, "CN");
  EXPECT_EQ(e.vorid, "");  // no identity library beside the test program
  // Machine facts from their own operations.
  EXPECT_EQ(e.architecture, QueryArchitecture());
  EXPECT_EQ(e.system_version, QueryOsVersion());
  EXPECT_EQ(e.physical_memory, QueryPhysicalMemoryGb());
  EXPECT_EQ(e.cpu_model, QueryCpuBrand().brand);
  EXPECT_EQ(e.cpu_vendor, CpuVendorText(QueryCpuBrand().vendor));
  EXPECT_EQ(e.hyperv_state, IsHypervisorPresent());
  EXPECT_EQ(e.vt_state, QueryVtEnabledForRequests());
  EXPECT_GT(e.cpu_core_number, 0);

  // The static part stays; the dynamic part is read again.
  product->free_bytes = 1;
  // After the first Collect, max_disk_size and locale keep their first values even though
  // free_bytes and LANG changed. Region ("CN", then "US") and the open time follow the new values.
  // Clearing the store path makes the install time 0.
  product->open_time = 42;
  product->store_exe.clear();
  setenv("LANG", "en_US.UTF-8", 1);
  EnvInfo second = collector.Collect();
  EXPECT_EQ(second.max_disk_size, 5'000'000'000'000ull);
  EXPECT_EQ(second.locale, "zh-CN");
  EXPECT_EQ(second.region, "US");
  EXPECT_EQ(second.zeb_open_time, 42u);
  EXPECT_EQ(second.zeb_install_time, 0u);
}

TEST(EnvInfoJson, KeysTypesAndDefaults) {
  EnvInfo e;
  // 1.8e19 is above the int64 maximum (about 9.22e18) but within uint64, so the field must
  // serialise as an unsigned number and not wrap to a negative one.
  e.max_disk_size = 18'000'000'000'000'000'000ull;  // beyond int64
  nlohmann::json j = EnvInfoToJson(e);
  const char* ints[] = {"client_type",  "oem_type",       "cpu_core_number", "physical_memory",
                        "is_auto_pre_download", "is_open_market", "vt_state", "hyperv_state"};
  const char* strings[] = {"vemu_version", "kelvane_version", "architecture", "cpu_vendor",   "cpu_model",
                           "graphics_model", "graphics_vendor", "guid",      "image_version", "locale",
                           "login_openid", "login_type",      "main_version", "media_channel", "vorid",
                           "region",       "system_version"};
  const char* u64s[] = {"max_disk_size", "zeb_install_time", "zeb_open_time"};
  // The key count must equal 8 + 17 + 3 = 28, so the object holds no key outside these three
  // lists.
  EXPECT_EQ(j.size(), std::size(ints) + std::size(strings) + std::size(u64s));
  for (const char* k : ints) EXPECT_TRUE(j.at(k).is_number_integer()) << k;
  for (const char* k : strings) EXPECT_TRUE(j.at(k).is_string()) << k;
  for (const char* k : u64s) EXPECT_TRUE(j.at(k).is_number_unsigned()) << k;
  // A default-built EnvInfo carries these sentinels: -1 for client_type, -2 for both
  // virtualisation states, and 0 for oem_type.
  EXPECT_EQ(j["client_type"], -1);
  EXPECT_EQ(j["vt_state"], -2);
  EXPECT_EQ(j["hyperv_state"], -2);
  EXPECT_EQ(j["oem_type"], 0);
  // Compact, keys in ascending order.
  std::string text = j.dump();
  EXPECT_EQ(text.find(' '), std::string::npos);
  // dump() with no indent gives compact text. Keys come out sorted because nlohmann::json stores
  // objects in a std::map by default, which is why "architecture" comes first.
  EXPECT_TRUE(text.starts_with("{\"architecture\":\"\",\"client_type\":-1,\"cpu_core_number\":0,"));
  EXPECT_NE(text.find("\"max_disk_size\":18000000000000000000"), std::string::npos);
}

TEST(EnvInfoJson, FileCreationTime) {
  // An empty path or a missing file gives 0 rather than an error; /proc/self/exe always exists for
  // the running test.
  EXPECT_EQ(FileCreationTimeSeconds(""), 0u);
  EXPECT_EQ(FileCreationTimeSeconds("/nonexistent/KelvaneStore.exe"), 0u);
  EXPECT_GT(FileCreationTimeSeconds("/proc/self/exe"), 0u);
}

TEST_F(EnvInfoTest, SystemSummaryRows) {
  FakeProduct product;
  product.store_dir = "/opt/Marovin/Kelvane/Application/5.2.1.1001";
  GraphicInfoDetector graphics(GraphicsOptions());
  graphics.DetectAndWait();
  // The stored number 3 yields the same last-row text as the QWORD 3 case in the next test, so
  // WriteNumber writes a type the performance-mode query accepts.
  base::reg::WriteNumber(base::reg::kHKCU, keys::kCommonSettings, "PerformanceMode", 3);
  SummaryRows rows = BuildSystemSummary(product, graphics);
  std::vector<std::string> labels;
  for (const auto& r : rows) labels.push_back(r.first);
  EXPECT_EQ(labels, (std::vector<std::string>{"操作系统", "CPU型号", "主板", "内存", "显卡型号", "OpenGL版本",
                                              "Zebmart版本", "Zebmart路径", "性能配置"}));
  EXPECT_EQ(rows[0].second, QueryOsDisplayName());
  EXPECT_EQ(rows[5].second, "4.6");
  EXPECT_EQ(rows[6].second, "5.2.1.1001");
  EXPECT_EQ(rows[7].second, "/opt/Marovin/Kelvane/Application/5.2.1.1001");
  EXPECT_EQ(rows[8].second, "自定义");
  // Only a fragment of the memory row is checked, because the total memory depends on the machine.
  EXPECT_NE(rows[3].second.find("GB（总内存）"), std::string::npos);
}

// A value maps to text only if it is a QWORD whose low 32 bits are 0 to 3. Other numbers, a DWORD
// or a string all give "". For example, 0x100000003 has low 32 bits equal to 3, so it maps like 3.
TEST_F(EnvInfoTest, PerformanceModeNeedsAQword) {
  using platform::RegValue;
  const std::string key(keys::kCommonSettings);
  // Before the key exists the query gives "", not a fallback label.
  EXPECT_EQ(QueryPerformanceModeText(), "");
  struct Case {
    RegValue value;
    const char* want;
  } cases[] = {
      {RegValue::Qword(0), "高"},
      {RegValue::Qword(1), "中"},
      {RegValue::Qword(2), "低"},
      {RegValue::Qword(0x100000003ull), "自定义"},  // the low 32 bits count
      {RegValue::Qword(4), ""},
      {RegValue::Dword(3), ""},  // a DWORD is not the product's number type
      {RegValue::String("1"), ""},
  };
  // The key is created once, and each case overwrites the same value, so each expectation sees
  // only that case's type and number.
  platform::reg::CreateKey(base::reg::kHKCU, key);
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::reg::SetValue(base::reg::kHKCU, key, "PerformanceMode", c.value).ok());
    EXPECT_EQ(QueryPerformanceModeText(), c.want);
  }
}

}  // namespace
}  // namespace envinfo
