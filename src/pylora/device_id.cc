/*
 * Derives a 16-byte device identity by hashing the network address text and the disk's serial,
 * model and firmware with MD5, plus the CPU brand in one old-profile case. ComputeDeviceIdentity
 * first reads an INI profile that holds the identity (config1), hashes of the address, disk and
 * CPU texts (config2 to config4) and a marker (config5). If the stored hashes still fit the
 * current facts, the stored identity is returned. Otherwise a new one is computed and the whole
 * profile is rewritten. IdentityThroughSlot lets processes sharing a slot compute it once, and
 * DeviceIdOfProcess caches the resulting text for the process.
 */
#include "pylora/device_id.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/hash.h"
#include "base/ini.h"
#include "base/text.h"
#include "platform/exe_shared_slot.h"
#include "platform/desktop_user.h"
#include "platform/owned_files.h"
#include "platform/process.h"
#include "platform/shell_folders.h"

namespace pylora {
namespace fs = std::filesystem;

namespace {
// The address bytes as hex text. The text, not the raw bytes, is what gets hashed and
// concatenated.
std::string AddressText(const MacAddress& a) {
  return base::HexEncode(std::span<const uint8_t>(a.data(), a.size()));
}

DeviceIdentity Md5Bytes(std::string_view data) {
  std::string hex = base::Md5Hex(data);
  DeviceIdentity out{};
  // Turns the 32 hex digits of the digest back into 16 bytes, two digits per byte, so "9e…" gives
  // a first byte of 0x9e.
  for (size_t i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
  return out;
}

std::optional<DeviceIdentity> ParseIdentity(const std::string& hex) {
  // Any other length, such as a value cut or missing in the profile, makes the caller compute
  // afresh.
  if (hex.size() != 32) return std::nullopt;
  DeviceIdentity out{};
  for (size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    for (size_t k = 0; k < 2; ++k) {
      char c = hex[i * 2 + k];
      // Digits of either case are accepted; any other character rejects the whole text.
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return out;
}

// Opens the profile for reading and writing, creating it when missing. Returns whether it
// existed before; `usable` false when it can be neither opened nor created.
bool OpenProfile(const fs::path& profile, bool* usable) {
  *usable = false;
  // An empty path gives no reuse and no rewrite.
  if (profile.empty()) return false;
  bool created = false;
  *usable = platform::OpenOrCreateInUserPlaces(profile, 0600, &created).valid();
  // This is true only when the file was opened without being created, so a profile created just
  // now is never read.
  return *usable && !created;
}
}  // namespace

fs::path DefaultProfilePath() { return platform::RoamingAppDataDir() / "Marovin" / "pylora" / "GlobalMgr.db"; }

std::string DeviceIdText(const DeviceIdentity& id) { return base::HexEncode(std::span<const uint8_t>(id.data(), id.size())); }

DeviceIdentity ComputeDeviceIdentity(const MachineFacts& facts, const fs::path& profile, platform::Files& files) {
  std::string address = AddressText(facts.address);
  // The three disk fields are joined without separators. With no disk identity, the text is empty.
  std::string disk_text = facts.disk ? facts.disk->serial + facts.disk->model + facts.disk->firmware : std::string();
  std::string address_hash = base::Md5Hex(address);
  std::string disk_hash = facts.disk ? base::Md5Hex(disk_text) : std::string();
  // A missing disk or CPU brand stores an empty hash, which counts as absent in `stored` below.
  std::string cpu_hash = facts.cpu_brand.empty() ? std::string() : base::Md5Hex(facts.cpu_brand);

  bool usable = false;
  bool existed = OpenProfile(profile, &usable);
  bool old_profile = false;
  if (existed) {
    base::IniFile ini = base::IniFile::Load(profile).value_or(base::IniFile{});
    // A missing key reads as "", and stored values are cut to 32 characters.
    auto get = [&](const char* key) { return ini.Get("Profile", key).value_or("").substr(0, 32); };
    std::string c1 = get("config1"), c2 = get("config2"), c3 = get("config3"), c4 = get("config4");
    int64_t c5 = 0;
    try {
      // A missing or unparsable marker counts as 0, which is how a profile never written with
      // config5=1 reads.
      c5 = std::stoll(ini.Get("Profile", "config5").value_or("0"));
    } catch (...) {
      c5 = 0;
    }
    // The CPU hashes must agree, with case ignored; beyond that, either the address or the disk
    // hash alone is enough, so one of the two may change.
    bool matches = base::EqualsIgnoreCase(c4, cpu_hash) && (c2 == address_hash || c3 == disk_hash);
    int stored = !c2.empty() + !c3.empty() + !c4.empty();
    // The address always counts, since AddressText never fails.
    int current = 1 + (facts.disk ? 1 : 0) + (facts.cpu_brand.empty() ? 0 : 1);
    // A profile without the marker, on a machine whose CPU brand is now known, gets an identity
    // that includes the brand. For example, with no disk identity and both address and CPU hashes
    // stored: stored = 2, current = 1 + 0 + 1 = 2, and c2 is set but c3 is empty, so old_profile
    // is true.
    if (c5 == 0 && !facts.cpu_brand.empty() && !(!c2.empty() && !c3.empty()) && current != 3 && current >= stored) {
      old_profile = true;
    } else if (matches && stored >= current) {
      if (auto id = ParseIdentity(c1)) return *id;
    }
  }

  DeviceIdentity id = Md5Bytes(address + disk_text + (old_profile ? facts.cpu_brand : std::string()));
  if (usable) {
    const std::string text = "[Profile]\r\nconfig1=" + DeviceIdText(id) + "\r\nconfig2=" + address_hash +
                             "\r\nconfig3=" + disk_hash + "\r\nconfig4=" + cpu_hash + "\r\nconfig5=1\r\n";
    std::unique_ptr<platform::RandomFile> out;
    // Reopens the profile through `files`. The truncate after a full write drops any tail left
    // from a longer earlier text. If the write fails, the identity is still returned.
    if (files.Adopt(profile, platform::OpenOrCreateInUserPlaces(profile, 0600), &out).ok() && out->Write(0, text).ok()) {
      out->Truncate(static_cast<int64_t>(text.size()));
    }
  }
  return id;
}

DeviceIdentity IdentityThroughSlot(uint8_t* slot, const std::function<DeviceIdentity()>& compute) {
  // The state word at offset 0 and the owner id at offset 4 are accessed atomically in place in
  // the shared bytes.
  std::atomic_ref<uint32_t> state(*reinterpret_cast<uint32_t*>(slot));
  std::atomic_ref<int32_t> owner(*reinterpret_cast<int32_t*>(slot + 4));
  for (;;) {
    uint32_t expected = 0;
    // Claims the slot with a 0 to 255 exchange. On failure, `expected` receives the current state.
    if (state.compare_exchange_strong(expected, 255)) {
      owner.store(static_cast<int32_t>(platform::CurrentProcessId()));
      DeviceIdentity id = compute();
      // The identity is copied in before the release store of 1, so a reader that sees 1 also sees
      // these bytes.
      std::memcpy(slot + 16, id.data(), id.size());
      state.store(1, std::memory_order_release);
      break;
    }
    if (expected == 1) break;
    // Being computed: wait, unless the process that claimed the slot is gone.
    int32_t pid = owner.load();
    // An owner id of 0 or less is not checked, and the loop keeps yielding.
    if (pid > 0 && platform::ProcessIsGone(pid)) {
      uint32_t busy = 255;
      // The claim is dropped only if the slot is still busy. Every waiter then races again for the
      // claim through the loop.
      state.compare_exchange_strong(busy, 0);
      continue;
    }
    std::this_thread::yield();
  }
  // The failed exchange that read 1 was an acquire: the identity below is the one published.
  DeviceIdentity id{};
  std::memcpy(id.data(), slot + 16, id.size());
  return id;
}

// The static is initialised once per process, even under concurrent first calls, and later calls
// return the same string.
const std::string& DeviceIdOfProcess() {
  static const std::string text = [] {
    auto compute = [] { return ComputeDeviceIdentity(CollectMachineFacts(), DefaultProfilePath()); };
    // Open only while the identity is worked out: processes that start meanwhile share the
    // work, and the slot goes with the last of them instead of outliving the run.
    auto slot = platform::ExeSharedSlot::Open("pylora-devid");
    // Without a shared slot, this process computes on its own.
    return DeviceIdText(slot ? IdentityThroughSlot(slot->data(), compute) : compute());
  }();
  return text;
}

}  // namespace pylora
