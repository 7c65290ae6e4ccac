// The device identity: 16 bytes derived from the network address and the disk identity,
// reused from the profile file while the hardware is recognisably the same, and computed
// once for all running processes of the same executable through a shared slot.
// ComputeDeviceIdentity is a plain function; DeviceIdOfProcess is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/file.h"
#include "pylora/machine_facts.h"

namespace pylora {

using DeviceIdentity = std::array<uint8_t, 16>;

// "<appdata>/Marovin/pylora/GlobalMgr.db".
std::filesystem::path DefaultProfilePath();
// Reuses the identity of the profile when it still fits the facts, otherwise computes a new
// one; rewrites the profile (through `files`) when it computed. An unusable profile path only
// disables reuse and rewriting, and a failed rewrite leaves the identity as computed.
DeviceIdentity ComputeDeviceIdentity(const MachineFacts& facts, const std::filesystem::path& profile,
                                     platform::Files& files = platform::DefaultFiles());
// 32 lower-case hexadecimal digits.
std::string DeviceIdText(const DeviceIdentity& id);

// The slot handshake over 32 shared bytes (state word at 0: 0 empty, 255 being computed, 1
// ready; the computing process id at 4; the identity at 16): the first caller computes, the
// others wait for it. A computing process that died is noticed and its claim dropped.
DeviceIdentity IdentityThroughSlot(uint8_t* slot, const std::function<DeviceIdentity()>& compute);

// The device id text of this machine, computed on the first call in the process.
const std::string& DeviceIdOfProcess();

}  // namespace pylora
