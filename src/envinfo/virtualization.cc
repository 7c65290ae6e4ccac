/*
 * Combines CPUID facts, cached once per process in function statics, with KVM's presence under
 * /dev and /sys to decide whether virtualization extensions exist and are enabled. Where KVM gives
 * no answer, a probe driver asked once per process decides instead. RecordVirtualizationState
 * writes the result under the product key at start-up and then starts the graphics detection.
 * ReportEnvStatus sends the same facts as an event.
 */
#include "envinfo/virtualization.h"

#include <sys/stat.h>

#include <thread>

#include "base/text.h"
#include "base/reg_helpers.h"
#include "envinfo/cpuid.h"
#include "envinfo/device_identity.h"
#include "envinfo/graphic_info_detector.h"
#include "envinfo/power_board.h"
#include "envinfo/product_facts.h"

namespace envinfo {

int IsHypervisorPresent() {
  static const int v = ReadHypervisorBit(CpuidSource::Real());
  return v;
}

int QueryVtSupport() {
  static const int v = ReadVtSupport(CpuidSource::Real());
  return v;
}

// stat follows symbolic links and must find a character device, so a regular file named kvm in a
// test tree does not count.
bool FirmwareVtEnabled(const SystemFiles& files) {
  struct stat st {};
  return stat(files.Resolve("/dev/kvm").c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

bool CanQueryFirmwareVt(const SystemFiles& files) {
  return FirmwareVtEnabled(files) || files.Exists("/sys/module/kvm");
}

bool SecondLevelTranslationPresent(const SystemFiles& files) {
  auto text = files.Read("/proc/cpuinfo", 8 << 20);
  if (!text) return false;
  std::string_view t = *text;
  size_t pos = 0;
  while (pos < t.size()) {
    size_t nl = t.find('\n', pos);
    std::string_view line = t.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? t.size() : nl + 1;
    if (line.empty()) break;  // the first processor's block ends here
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(base::Trim(line.substr(0, colon), base::kLineBlanks));
    if (key != "flags" && key != "vmx flags") continue;
    std::string_view flags = line.substr(colon + 1);
    size_t i = 0;
    while (i < flags.size()) {
      while (i < flags.size() && flags[i] == ' ') ++i;
      size_t b = i;
      while (i < flags.size() && flags[i] != ' ') ++i;
      std::string_view f = flags.substr(b, i - b);
      if (f == "ept" || f == "npt") return true;
    }
  }
  return false;
}

// An unknown hypervisor does not block the decision: (-1, 1, true) gives 1, (0, -1, true) gives
// -1, and (0, 1, false) gives 0.
int VtEnabledFrom(int hypervisor, int support, bool firmware_enabled) {
  if (hypervisor == 1) return 1;
  if (support == -1) return -1;
  return support == 1 && firmware_enabled ? 1 : 0;
}

int QueryVtEnabled() {
  return VtEnabledFrom(IsHypervisorPresent(), QueryVtSupport(), FirmwareVtEnabled(SystemFiles::Real()));
}

int QueryVtEnabledForRequests() {
  if (CanQueryFirmwareVt(SystemFiles::Real())) return QueryVtEnabled();
  // Support of 0 or -1 both give 0 here, without probing.
  return QueryVtSupport() == 1 ? ProbeVtByDriver() : 0;
}

int VtDriverProbe::Probe(const std::filesystem::path& store_version_dir) {
  std::lock_guard lock(mu_);
  // -2 means never probed. Setting -1 before calling the driver makes any early return final, and
  // holding mu_ across the driver call makes concurrent callers wait for its answer.
  if (result_ != -2) return result_;
  result_ = -1;
  if (store_version_dir.empty()) return result_;
  platform::VtDriverAnswer answer = driver_(store_version_dir / "cpuinfo_signed.sys");
  if (!answer.device_opened) return result_;
  // A state other than 0 or 1 is stored and written as -1.
  result_ = answer.state == 1 || answer.state == 0 ? answer.state : -1;
  base::reg::WriteNumber(base::reg::kHKLM, base::reg::kProductKey, "VtState", result_);
  return result_;
}

int ProbeVtByDriver() {
  static VtDriverProbe probe;
  return probe.Probe(GetProductFacts()->StoreVersionDir());
}

// Unlike VtEnabledFrom, unknown support writes no VtState. (true, -1, 1, true) gives no
// HyperVState and VtState 1; (true, 0, -1, true) gives HyperVState 0 and no VtState.
VirtualizationRecord ComputeVirtualizationRecord(bool can_query_firmware, int hypervisor, int support,
                                                 bool firmware_enabled) {
  VirtualizationRecord r;
  if (!can_query_firmware) return r;
  if (hypervisor != -1) r.hyperv_state = hypervisor;
  if (hypervisor == 1) r.vt_state = 1;
  else if (support != -1) r.vt_state = support == 1 && firmware_enabled ? 1 : 0;
  return r;
}

void WriteVirtualizationRecord(const VirtualizationRecord& record) {
  if (record.hyperv_state) {
    base::reg::WriteNumber(base::reg::kHKLM, base::reg::kProductKey, "HyperVState", *record.hyperv_state);
  }
  if (record.vt_state) base::reg::WriteNumber(base::reg::kHKLM, base::reg::kProductKey, "VtState", *record.vt_state);
}

void RecordVirtualizationState(GraphicInfoDetector& graphics, DeviceIdentity* identity, std::stop_token stop) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (identity) identity->Query(*GetProductFacts());
  const SystemFiles& sys = SystemFiles::Real();
  const VirtualizationRecord record = ComputeVirtualizationRecord(CanQueryFirmwareVt(sys), IsHypervisorPresent(),
                                                                  QueryVtSupport(), FirmwareVtEnabled(sys));
  // The stop request is checked only after the facts are gathered. Once it is set, neither the
  // record nor the graphics detection is started.
  if (stop.stop_requested()) return;
  WriteVirtualizationRecord(record);
  graphics.StartDetection();
}

// vt_state here reports the firmware setting alone rather than VtEnabledFrom, so a running
// hypervisor does not turn it to 1.
std::map<std::string, std::string> BuildEnvStatusParams(const std::string& source, int hypervisor,
                                                        bool firmware_enabled, int support, bool slat,
                                                        const std::string& board_vendor) {
  return {
      {"source", source},
      {"hyperv_state", std::to_string(hypervisor)},
      {"vt_state", firmware_enabled ? "1" : "0"},
      {"vt_support", std::to_string(support)},
      {"ept_state", slat ? "1" : "0"},
      {"base_board_vendor", board_vendor},
  };
}

void ReportEnvStatus(const std::string& source, const EventSink& sink) {
  // An empty sink returns before any fact is probed.
  if (!sink) return;
  const SystemFiles& sys = SystemFiles::Real();
  sink("env_status", BuildEnvStatusParams(source, IsHypervisorPresent(), FirmwareVtEnabled(sys), QueryVtSupport(),
                                          SecondLevelTranslationPresent(sys), QueryBaseBoardVendor()));
}

}  // namespace envinfo
