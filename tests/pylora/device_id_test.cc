#include "pylora/device_id.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/hash.h"
#include "base/ini.h"
#include "common/scoped_sandbox.h"
#include "platform/exe_shared_slot.h"
#include "support/faulty_files.h"

namespace {
using namespace pylora;
namespace fs = std::filesystem;
using testing_support::WriteFile;

NetAdapter Adapter(uint8_t last, int type, int rank) {
  NetAdapter a;
  a.address = {0x02, 0, 0, 0, 0, last};
  a.type = type;
  a.rank = rank;
  return a;
}

TEST(MachineFacts, AddressRanking) {
  struct Case {
    std::vector<NetAdapter> adapters;
    uint8_t expect_last;  // 0: the fixed address
  } cases[] = {
      {{}, 0},
      {{Adapter(1, kAdapterEthernet, 3)}, 1},
      // A later wired PCI adapter replaces a virtual one.
      {{Adapter(1, kAdapterEthernet, 3), Adapter(2, kAdapterEthernet, 0)}, 2},
      // Wireless never replaces, whatever its rank.
      {{Adapter(1, kAdapterEthernet, 3), Adapter(2, kAdapterWireless, 1)}, 1},
      // A PPP adapter of lower rank replaces; equal rank does not.
      {{Adapter(1, kAdapterEthernet, 2), Adapter(2, kAdapterPpp, 1), Adapter(3, kAdapterEthernet, 1)}, 2},
      // An all-zero first address stays unless replaced; then the fixed address.
      {{Adapter(0, kAdapterOther, 0)}, 0},
  };
  for (const auto& c : cases) {
    if (!c.adapters.empty() && c.adapters[0].address[5] == 0) {
      std::vector<NetAdapter> zero = c.adapters;
      zero[0].address = {};
      EXPECT_EQ(ChooseAdapterAddress(zero), kFixedAddress);
      continue;
    }
    MacAddress got = ChooseAdapterAddress(c.adapters);
    if (c.expect_last == 0)
      EXPECT_EQ(got, kFixedAddress);
    else
      EXPECT_EQ(got[5], c.expect_last);
  }
}

TEST(MachineFacts, ReadsAdaptersAndDisksFromSysfs) {
  testing_support::ScopedSandbox sandbox;
  fs::path net = sandbox.root() / "net";
  fs::path devices = sandbox.root() / "devices";
  auto add = [&](const std::string& name, int ifindex, int type, const std::string& mac, const std::string& device,
                 bool wireless = false) {
    WriteFile(net / name / "ifindex", std::to_string(ifindex) + "\n");
    WriteFile(net / name / "type", std::to_string(type) + "\n");
    WriteFile(net / name / "address", mac + "\n");
    if (!device.empty()) {
      fs::create_directories(devices / device);
      fs::create_symlink(devices / device, net / name / "device");
    }
    if (wireless) fs::create_directories(net / name / "wireless");
  };
  add("lo", 1, 772, "00:00:00:00:00:00", "");
  add("veth0", 2, 1, "aa:00:00:00:00:01", "virtual/net/veth0");
  add("wlan0", 3, 1, "aa:00:00:00:00:02", "pci0000:00/0000:00:14.3", true);
  add("enp3s0", 4, 1, "aa:00:00:00:00:03", "pci0000:00/0000:03:00.0");
  add("usb0", 5, 1, "aa:00:00:00:00:04", "usb1/1-1");
  auto adapters = ListNetAdapters(net);
  ASSERT_EQ(adapters.size(), 4u);
  EXPECT_EQ(adapters[0].name, "veth0");
  EXPECT_EQ(adapters[0].rank, 3);
  EXPECT_EQ(adapters[1].type, kAdapterWireless);
  EXPECT_EQ(adapters[1].rank, 1);
  EXPECT_EQ(adapters[2].type, kAdapterEthernet);
  EXPECT_EQ(adapters[2].rank, 0);
  EXPECT_EQ(adapters[3].rank, 2);
  EXPECT_EQ(ChooseAdapterAddress(adapters), (MacAddress{0xaa, 0, 0, 0, 0, 3}));

  fs::path block = sandbox.root() / "block";
  fs::create_directories(block / "loop0");
  WriteFile(block / "loop0" / "serial", "ignored");
  fs::create_directories(block / "sda" / "device");  // answers nothing
  WriteFile(block / "sdb" / "device" / "model", "Fast Disk   \n");
  WriteFile(block / "sdb" / "device" / "rev", " 1.0 \n");
  // Unit serial number page: 4-byte header, then the serial.
  WriteFile(block / "sdb" / "device" / "vpd_pg80", std::string("\x00\x80\x00\x08  SN1234", 12));
  auto disk = ReadDiskIdentity(block);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->serial, "SN1234");
  EXPECT_EQ(disk->model, "Fast Disk");
  EXPECT_EQ(disk->firmware, "1.0");
  EXPECT_FALSE(ReadDiskIdentity(sandbox.root() / "no-such-folder"));
}

class DeviceIdTest : public ::testing::Test {
 protected:
  MachineFacts Facts(uint8_t mac_last, const std::string& serial, const std::string& brand) {
    MachineFacts f;
    f.address = {0x10, 0x20, 0x30, 0x40, 0x50, mac_last};
    if (!serial.empty()) f.disk = DiskIdentity{serial, "Model", "FW1"};
    f.cpu_brand = brand;
    return f;
  }
  std::string Id(const MachineFacts& f) { return DeviceIdText(ComputeDeviceIdentity(f, profile_)); }

  testing_support::ScopedSandbox sandbox_;
  fs::path profile_ = sandbox_.root() / "appdata" / "Marovin" / "pylora" / "GlobalMgr.db";
};

TEST_F(DeviceIdTest, NewIdentityIsTheHashOfAddressAndDisk) {
  std::string id = Id(Facts(0x60, "SER", "Some CPU"));
  EXPECT_EQ(id, base::Md5Hex("102030405060SERModelFW1"));
  EXPECT_EQ(testing_support::ReadFile(profile_),
            "[Profile]\r\nconfig1=" + id + "\r\nconfig2=" + base::Md5Hex("102030405060") + "\r\nconfig3=" +
                base::Md5Hex("SERModelFW1") + "\r\nconfig4=" + base::Md5Hex("Some CPU") + "\r\nconfig5=1\r\n");
  // Without the profile the same hardware gives the same id again.
  fs::remove(profile_);
  EXPECT_EQ(Id(Facts(0x60, "SER", "Some CPU")), id);
}

TEST_F(DeviceIdTest, ProfileKeepsTheIdWhileTheHardwareIsRecognisable) {
  std::string id = Id(Facts(0x60, "SER", "Some CPU"));
  EXPECT_EQ(Id(Facts(0x61, "SER", "Some CPU")), id);   // address changed, disk the same
  EXPECT_EQ(Id(Facts(0x60, "OTHER", "Some CPU")), id);  // disk changed, address the same
  // The processor changed: computed anew from address and disk, and the profile now
  // describes the new machine.
  std::string other = Id(Facts(0x61, "SER", "New CPU"));
  EXPECT_EQ(other, base::Md5Hex("102030405061SERModelFW1"));
  EXPECT_EQ(Id(Facts(0x62, "SER", "New CPU")), other);
  // More components than the profile knows: computed anew.
  fs::remove(profile_);
  std::string without_disk = Id(Facts(0x60, "", "Some CPU"));
  EXPECT_EQ(without_disk, base::Md5Hex("102030405060"));
  EXPECT_EQ(Id(Facts(0x60, "SER", "Some CPU")), base::Md5Hex("102030405060SERModelFW1"));
}

TEST_F(DeviceIdTest, OldProfileIncludesTheProcessorBrand) {
  WriteFile(profile_, "[Profile]\r\nconfig1=00112233445566778899aabbccddeeff\r\nconfig2=" +
                          base::Md5Hex("102030405060") + "\r\nconfig3=\r\nconfig4=" + base::Md5Hex("Some CPU") + "\r\n");
  EXPECT_EQ(Id(Facts(0x60, "", "Some CPU")), base::Md5Hex("102030405060Some CPU"));
  // Rewritten as a current profile: reused from now on.
  EXPECT_EQ(Id(Facts(0x60, "", "Some CPU")), base::Md5Hex("102030405060Some CPU"));
}

TEST_F(DeviceIdTest, FixedAddressWithoutAdaptersAndNoProfileWhenUnwritable) {
  MachineFacts f;  // no adapters: fixed address, no disk, no brand
  f.address = ChooseAdapterAddress({});
  EXPECT_EQ(DeviceIdText(ComputeDeviceIdentity(f, sandbox_.root() / "missing-parent" / "x" / "GlobalMgr.db")),
            base::Md5Hex("1a2b3c4d5e6f"));
  WriteFile(sandbox_.root() / "blocker", "file, not folder");
  EXPECT_EQ(DeviceIdText(ComputeDeviceIdentity(f, sandbox_.root() / "blocker" / "GlobalMgr.db")),
            base::Md5Hex("1a2b3c4d5e6f"));
}

// A profile that cannot be rewritten (no room, a torn write, the open refused) costs only the
// reuse: the identity computed is the same, and a later call on a healthy disk writes it.
TEST_F(DeviceIdTest, AFailedProfileWriteKeepsTheComputedIdentity) {
  using kvtest::FileOp;
  const kvtest::Fault faults[] = {
      {FileOp::kOpen, "GlobalMgr.db", 1, EACCES},
      {FileOp::kWrite, "GlobalMgr.db", 1, ENOSPC},
      {FileOp::kWrite, "GlobalMgr.db", 1, ENOSPC, false, /*short_write=*/true},
  };
  const std::string id = base::Md5Hex("102030405060SERModelFW1");
  for (const kvtest::Fault& fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault.op) * 10 + fault.short_write);
    fs::remove(profile_);
    kvtest::FaultyFiles files;
    files.Add(fault);
    EXPECT_EQ(DeviceIdText(ComputeDeviceIdentity(Facts(0x60, "SER", "Some CPU"), profile_, files)), id);
    EXPECT_EQ(files.Failures(), 1);
    EXPECT_EQ(testing_support::ReadFile(profile_).find("config5=1"), std::string::npos);
    files.Clear();
    EXPECT_EQ(DeviceIdText(ComputeDeviceIdentity(Facts(0x60, "SER", "Some CPU"), profile_, files)), id);
    EXPECT_NE(testing_support::ReadFile(profile_).find("config1=" + id), std::string::npos);
    // Reused from now on: another address with the same disk keeps it.
    EXPECT_EQ(Id(Facts(0x61, "SER", "Some CPU")), id);
  }
}

TEST(DeviceIdSlot, FirstCallerComputesOthersWaitAndDeadClaimsAreDropped) {
  alignas(8) uint8_t slot[32] = {};
  DeviceIdentity one{};
  one[0] = 1;
  int computed = 0;
  auto compute = [&] {
    ++computed;
    return one;
  };
  EXPECT_EQ(IdentityThroughSlot(slot, compute), one);
  EXPECT_EQ(IdentityThroughSlot(slot, compute), one);
  EXPECT_EQ(computed, 1);
  EXPECT_EQ(slot[0], 1);

  // A process claimed the slot (255) and died before finishing.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  alignas(8) uint8_t claimed[32] = {};
  claimed[0] = 255;
  std::memcpy(claimed + 4, &child, sizeof child);
  EXPECT_EQ(IdentityThroughSlot(claimed, compute), one);
  EXPECT_EQ(computed, 2);

  // A live claimant: the caller waits for its result.
  alignas(8) uint8_t busy[32] = {};
  busy[0] = 255;
  pid_t self = getpid();
  std::memcpy(busy + 4, &self, sizeof self);
  DeviceIdentity two{};
  two[15] = 2;
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::memcpy(busy + 16, two.data(), 16);
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(busy)).store(1);
  });
  EXPECT_EQ(IdentityThroughSlot(busy, compute), two);
  finisher.join();
  EXPECT_EQ(computed, 2);
}

TEST(DeviceIdSlot, ProcessesOfOneExecutableShareTheSlot) {
  testing_support::ScopedSandbox sandbox;
  auto a = platform::ExeSharedSlot::Open("test-slot");
  auto b = platform::ExeSharedSlot::Open("test-slot");
  ASSERT_TRUE(a && b);
  a->data()[20] = 42;
  EXPECT_EQ(b->data()[20], 42);
  std::string name = a->name();
  a.reset();
  EXPECT_EQ(b->data()[20], 42);  // still open by b
  b.reset();                     // the last user removes it
  auto c = platform::ExeSharedSlot::Open("test-slot");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data()[20], 0);
}

}  // namespace
