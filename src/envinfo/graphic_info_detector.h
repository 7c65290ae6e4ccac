// What the machine offers for graphics: the OpenGL implementation (vendor, renderer,
// version, newest core profile), its vendor class, and the primary and second adapters'
// driver facts from the DirectX diagnostic report. The answer is kept in the registry:
// the OpenGL probe runs at most once every 7 days per executable, and the report only in
// the store's process.
// Whoever builds a detector owns it and its report thread (the destructor ends the delayed
// report early and joins); the installer's LibraryObjects keeps the one of a run. Every
// method is safe from any thread. Tests build their own with replaced probe, report, clock
// and executable name.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "envinfo/dxdiag_report.h"
#include "envinfo/opengl_probe.h"

namespace envinfo {

// "NVIDIA", "AMD", "Intel", "Qualcomm", "Microsoft" or "UNKNOWN" for an OpenGL vendor and
// renderer.
std::string GraphicsVendorClass(const std::string& vendor, const std::string& renderer);

// True when the executable's file name contains "KelvaneStore" (any case).
bool IsStoreExecutable(const std::string& exe_name);

class GraphicInfoDetector {
 public:
  struct Options {
    std::string exe_name;                                // file name of the running executable
    std::function<OpenGlProbeResult()> probe;            // the OpenGL probe
    std::function<std::vector<DxDiagCard>()> dxdiag;     // runs the DirectX report
    std::function<int64_t()> now_ms;                     // ms since 1970-01-01 UTC
    std::chrono::milliseconds report_delay_step{1000};  // the delayed report waits 60 steps
  };
  // The real machine: this executable's name, the EGL probe, the dxdiag runner and the
  // system clock.
  static Options SystemOptions();

  // Loads the registry cache.
  explicit GraphicInfoDetector(Options options);
  // Sets the stop flag and waits for the delayed report and the report thread.
  ~GraphicInfoDetector();
  GraphicInfoDetector(const GraphicInfoDetector&) = delete;
  GraphicInfoDetector& operator=(const GraphicInfoDetector&) = delete;

  // One detection pass: probes OpenGL on the calling thread when the cache is older than
  // 7 days, then sets the ready flag.
  void StartDetection();
  // StartDetection, then waits until the ready flag is set.
  void DetectAndWait();
  // Once per process (shared with the report thread of a stale pass): a task that waits 60
  // steps, ending early when the detector is destroyed, then runs the report.
  void DelayGetSecondGraphicCardInfo();

  bool ready() const;
  int opengl_major() const;
  int opengl_minor() const;
  std::string opengl_vendor() const;
  std::string opengl_renderer() const;
  std::string opengl_version() const;
  std::string vendor_class() const;
  std::string driver_version() const;
  std::string driver_publish_date() const;
  std::string second_vendor() const;
  std::string second_renderer() const;
  std::string second_driver_version() const;
  std::string second_driver_publish_date() const;
  int card_count() const;

  // Runs the report and hands its cards on: filled in at once when the OpenGL vendor is
  // known, else kept for the next probe.
  void RunReportAndFill();
  // Waits until a started report thread or delayed task has finished (tests, shutdown).
  void WaitForReport();

 private:
  std::string CacheKey() const;
  void RunProbe();
  void FillSecondAdapter(const std::vector<DxDiagCard>& cards);
  bool ClaimReportStart();

  Options options_;
  bool is_store_ = false;

  mutable std::mutex state_mu_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  int major_ = 0;
  int minor_ = 0;
  std::string vendor_, renderer_, version_, vendor_class_;
  std::string driver_version_, driver_date_;
  std::string second_vendor_, second_renderer_, second_driver_version_, second_driver_date_;
  int card_count_ = 1;

  std::mutex data_mu_;
  std::vector<DxDiagCard> pending_cards_;
  bool filled_ = false;  // the second-adapter fill ran (guarded by data_mu_)

  std::mutex report_mu_;
  bool report_started_ = false;  // the report thread or delayed task was started
  std::thread report_thread_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
};

}  // namespace envinfo
