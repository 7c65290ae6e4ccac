// Whether the processor's virtualization extensions exist, are enabled by the firmware and
// are usable, and whether a hypervisor already runs; the registry record of that state and
// the "env_status" event. On Linux the firmware setting shows through KVM: its device
// /dev/kvm exists only when the kernel's KVM module could switch the extensions on.
// All functions are safe from any thread; the once-per-process facts wait for the first
// caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "envinfo/device_identity.h"
#include "envinfo/graphic_info_detector.h"
#include "envinfo/system_files.h"
#include "platform/vt_driver.h"

namespace envinfo {

// Tri-state facts: 1 yes, 0 no, -1 not determined.

// Once per process: CPUID leaf 1 ECX bit 31; -1 without CPUID.
int IsHypervisorPresent();
// Once per process: VMX on Intel, SVM on AMD; -1 for other vendors.
int QueryVtSupport();

// The firmware enabled the extensions: /dev/kvm is a character device.
bool FirmwareVtEnabled(const SystemFiles& files);
// Whether the firmware setting can be known: the kernel has KVM (its device or its
// module is there). Without KVM the probe driver is asked instead.
bool CanQueryFirmwareVt(const SystemFiles& files);
// Second-level address translation: "ept" or "npt" among the processor's flags in
// /proc/cpuinfo ("flags" or "vmx flags").
bool SecondLevelTranslationPresent(const SystemFiles& files);

// 1 when a hypervisor runs; -1 when the support is unknown; else 1 when supported and
// enabled by the firmware, 0 otherwise.
int VtEnabledFrom(int hypervisor, int support, bool firmware_enabled);
int QueryVtEnabled();
// For env_info: QueryVtEnabled where the firmware setting can be known; otherwise 0 unless
// the processor supports the extensions, then the probe driver's answer.
int QueryVtEnabledForRequests();

// The probe driver, asked once per process: the result starts at -2 (not probed), becomes
// -1 when the probe starts and is kept whatever it ends with. "VtState" is written only
// when the driver's device answered.
class VtDriverProbe {
 public:
  using Driver = std::function<platform::VtDriverAnswer(const std::filesystem::path&)>;
  explicit VtDriverProbe(Driver driver = platform::ProbeVtDriver) : driver_(std::move(driver)) {}
  // The driver lies at <store version dir>/cpuinfo_signed.sys; an empty dir gives -1.
  int Probe(const std::filesystem::path& store_version_dir);

 private:
  std::mutex mu_;
  int result_ = -2;
  Driver driver_;
};
int ProbeVtByDriver();

// What the start-up record writes: "HyperVState" when the hypervisor fact is known;
// "VtState" 1 with a hypervisor, nothing when the support is unknown, else 1 when
// supported and enabled, else 0. Nothing at all where the firmware setting cannot be known.
struct VirtualizationRecord {
  std::optional<int64_t> hyperv_state;
  std::optional<int64_t> vt_state;
};
VirtualizationRecord ComputeVirtualizationRecord(bool can_query_firmware, int hypervisor, int support,
                                                 bool firmware_enabled);
// Writes the record's values (REG_QWORD) under the HKLM product key.
void WriteVirtualizationRecord(const VirtualizationRecord& record);
// The start-up record, run once per process on its own thread: waits 500 ms, fetches the
// device identity from `identity` when given (so it is cached), writes the record, then
// starts the detection of `graphics`; the caller keeps both alive until this returns. Once
// `stop` is requested (the process is ending) nothing more is written or started.
void RecordVirtualizationState(GraphicInfoDetector& graphics, DeviceIdentity* identity, std::stop_token stop = {});

// Event code and text parameters of one analytics event; the installer connects its
// report call.
using EventSink = std::function<void(const std::string& code, const std::map<std::string, std::string>& params)>;

// "source", "hyperv_state", "vt_state" (firmware setting alone), "vt_support",
// "ept_state", "base_board_vendor".
std::map<std::string, std::string> BuildEnvStatusParams(const std::string& source, int hypervisor,
                                                        bool firmware_enabled, int support, bool slat,
                                                        const std::string& board_vendor);
// Sends "env_status" with this machine's facts through `sink`.
void ReportEnvStatus(const std::string& source, const EventSink& sink);

}  // namespace envinfo
