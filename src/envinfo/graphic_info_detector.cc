/*
 * Detects the machine's graphics facts and keeps them in the registry. The constructor loads the
 * last answer from HKLM. StartDetection reprobes OpenGL when this executable's HKCU timestamp is
 * over seven days old, and may start one DirectX report thread per detector to supply the primary
 * and second adapter driver facts. Report cards are matched against the OpenGL vendor, so they
 * wait in pending_cards_ until a probe has given one. Locks nest as data_mu_ then state_mu_.
 */
#include "envinfo/graphic_info_detector.h"

#include "base/reg_helpers.h"
#include "base/text.h"
#include "envinfo/product_facts.h"
#include "envinfo/product_keys.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace envinfo {
namespace {

using base::reg::kHKCU;
using base::reg::kHKLM;

constexpr int64_t kProbeIntervalMs = 604'800'000;  // 7 days
// With the default 1,000 ms step, the delayed report starts after about 60 seconds.
constexpr int kReportDelaySteps = 60;

std::string DxDiagKey() { return std::string(keys::kGraphicInfo) + "\\dxdiag.exe"; }


}  // namespace

// Only the last test ignores case, and the first match in this order wins. Vendor and renderer are
// joined with a space so that the end of one and the start of the other cannot form a word.
std::string GraphicsVendorClass(const std::string& vendor, const std::string& renderer) {
  std::string text = vendor + " " + renderer;
  auto has = [&text](const char* w) { return text.find(w) != std::string::npos; };
  if (has("NVIDIA")) return "NVIDIA";
  if (has("AMD") || has("ATI") || has("Radeon")) return "AMD";
  if (has("Intel")) return "Intel";
  if (has("Qualcomm")) return "Qualcomm";
  if (base::ContainsIgnoreCase(text, "Microsoft")) return "Microsoft";
  return "UNKNOWN";
}

bool IsStoreExecutable(const std::string& exe_name) { return base::ContainsIgnoreCase(exe_name, "KelvaneStore"); }

// The report's output path is worked out when the report runs, from the product facts registered
// then.
GraphicInfoDetector::Options GraphicInfoDetector::SystemOptions() {
  Options o;
  o.exe_name = platform::CurrentExePath().filename().string();
  o.probe = [] { return ProbeOpenGl(); };
  std::string exe = o.exe_name;
  o.dxdiag = [exe] { return RunDxDiagReport(DxDiagReportPath(GetProductFacts()->TempProductDir(), exe)); };
  o.now_ms = [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  };
  return o;
}

// Nothing is probed here: every value comes from the registry cache, with empty strings and zeros
// on a first run. A stored count below 2 becomes 1, so 0 gives 1 and 3 stays 3.
GraphicInfoDetector::GraphicInfoDetector(Options options) : options_(std::move(options)) {
  is_store_ = IsStoreExecutable(options_.exe_name);
  std::lock_guard lock(state_mu_);
  std::string key = CacheKey();
  vendor_ = base::reg::ReadString(kHKLM, key, "OpenglVendor");
  renderer_ = base::reg::ReadString(kHKLM, key, "OpenglRenderer");
  version_ = base::reg::ReadString(kHKLM, key, "OpenglVersion");
  major_ = static_cast<int>(base::reg::ReadNumber(kHKLM, key, "OpenglMajorVersion", 0));
  minor_ = static_cast<int>(base::reg::ReadNumber(kHKLM, key, "OpenglMinorVersion", 0));
  vendor_class_ = GraphicsVendorClass(vendor_, renderer_);
  std::string dx = DxDiagKey();
  driver_version_ = base::reg::ReadString(kHKLM, dx, "OpenglDriverVersion");
  driver_date_ = base::reg::ReadString(kHKLM, dx, "OpenglDriverPublishDate");
  second_vendor_ = base::reg::ReadString(kHKLM, dx, "SecondGCVendor");
  second_renderer_ = base::reg::ReadString(kHKLM, dx, "SecondGCRenderer");
  second_driver_version_ = base::reg::ReadString(kHKLM, dx, "SecondGCDriverVersion");
  second_driver_date_ = base::reg::ReadString(kHKLM, dx, "SecondGCDriverPublishDate");
  int64_t count = base::reg::ReadNumber(kHKLM, dx, "GraphicCardCount", 1);
  card_count_ = count >= 2 ? static_cast<int>(count) : 1;
}

// Notifying under the stop flag wakes a delayed task from its wait so it returns without
// reporting. A report that is already running is still joined to completion.
GraphicInfoDetector::~GraphicInfoDetector() {
  {
    std::lock_guard lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  WaitForReport();
}

std::string GraphicInfoDetector::CacheKey() const {
  return std::string(keys::kGraphicInfo) + "\\" + options_.exe_name;
}

void GraphicInfoDetector::StartDetection() {
  const std::string duration_name = "FetchOpenglInfo" + options_.exe_name;
  int64_t last = base::reg::ReadNumber(kHKCU, keys::kDuration, duration_name, 0);
  int64_t now = options_.now_ms();
  // A missing timestamp reads as 0, so the first run always probes. With last = 1,000 and now =
  // 604,801,001, the test is 604,801,000 < 604,801,001, so it probes. The cache and the timestamp
  // are rewritten even after a failed probe, so the next try waits another seven days.
  if (last + kProbeIntervalMs < now) {
    RunProbe();
    {
      std::lock_guard lock(state_mu_);
      std::string key = CacheKey();
      base::reg::WriteString(kHKLM, key, "OpenglVendor", vendor_);
      base::reg::WriteString(kHKLM, key, "OpenglRenderer", renderer_);
      base::reg::WriteString(kHKLM, key, "OpenglVersion", version_);
      base::reg::WriteNumber(kHKLM, key, "OpenglMajorVersion", major_);
      base::reg::WriteNumber(kHKLM, key, "OpenglMinorVersion", minor_);
    }
    base::reg::WriteNumber(kHKCU, keys::kDuration, duration_name, now);
    // In the store process a stale pass starts the report at once, unless this detector already
    // claimed one.
    if (is_store_ && ClaimReportStart()) {
      std::lock_guard lock(report_mu_);
      report_thread_ = std::thread([this] { RunReportAndFill(); });
    }
  } else {
    bool want_report = false;
    {
      std::lock_guard lock(state_mu_);
      // A GraphicCardCount stored as a QWORD counts as already reported. Without one, a fresh pass
      // with a known renderer and no cached second renderer takes the delayed report.
      auto count = platform::reg::GetValue(kHKLM, DxDiagKey(), "GraphicCardCount");
      bool count_recorded = count && count->type == platform::kRegQword;
      want_report = !renderer_.empty() && second_renderer_.empty() && is_store_ && !count_recorded;
    }
    if (want_report) DelayGetSecondGraphicCardInfo();
  }
  {
    std::lock_guard lock(state_mu_);
    ready_ = true;
  }
  ready_cv_.notify_all();
}

void GraphicInfoDetector::DetectAndWait() {
  StartDetection();
  std::unique_lock lock(state_mu_);
  ready_cv_.wait(lock, [this] { return ready_; });
}

// The immediate and delayed paths share report_started_, so each detector starts at most one
// report thread.
bool GraphicInfoDetector::ClaimReportStart() {
  std::lock_guard lock(report_mu_);
  if (report_started_) return false;
  report_started_ = true;
  return true;
}

void GraphicInfoDetector::DelayGetSecondGraphicCardInfo() {
  if (!ClaimReportStart()) return;
  std::lock_guard lock(report_mu_);
  report_thread_ = std::thread([this] {
    {
      std::unique_lock lock(stop_mu_);
      // This makes up to 60 waits of report_delay_step, and each wait ends at once when stop_ is
      // set. Returning on stop_ skips the report.
      for (int i = 0; i < kReportDelaySteps && !stop_; ++i) {
        stop_cv_.wait_for(lock, options_.report_delay_step, [this] { return stop_; });
      }
      if (stop_) return;
    }
    RunReportAndFill();
  });
}

// The thread is moved out under the lock and joined outside it, so a second call finds nothing to
// join.
void GraphicInfoDetector::WaitForReport() {
  std::thread t;
  {
    std::lock_guard lock(report_mu_);
    t = std::move(report_thread_);
  }
  if (t.joinable()) t.join();
}

void GraphicInfoDetector::RunProbe() {
  OpenGlProbeResult r = options_.probe ? options_.probe() : OpenGlProbeResult{};
  if (r.ok) {
    std::lock_guard lock(state_mu_);
    if (r.core_version) {
      major_ = r.core_version->first;
      minor_ = r.core_version->second;
    }
    vendor_ = r.vendor;
    renderer_ = r.renderer;
    vendor_class_ = GraphicsVendorClass(vendor_, renderer_);
    // Only the release number is kept: "4.6.0 Build 31" gives "4.6.0".
    version_ = OpenGlReleaseNumber(r.version);
  }
  // Cards from a report that ran before any vendor was known are filled now, even after a failed
  // probe.
  std::lock_guard lock(data_mu_);
  if (!pending_cards_.empty()) FillSecondAdapter(pending_cards_);
}

void GraphicInfoDetector::RunReportAndFill() {
  // The report runs with no lock held. Handing over the cards takes data_mu_ and then state_mu_.
  std::vector<DxDiagCard> cards = options_.dxdiag ? options_.dxdiag() : std::vector<DxDiagCard>{};
  std::lock_guard lock(data_mu_);
  bool vendor_known;
  {
    std::lock_guard state(state_mu_);
    vendor_known = !vendor_.empty();
  }
  // With no vendor yet, the cards wait for RunProbe; a later report replaces them.
  if (vendor_known) FillSecondAdapter(cards);
  else pending_cards_ = std::move(cards);
}

// Called with data_mu_ held.
void GraphicInfoDetector::FillSecondAdapter(const std::vector<DxDiagCard>& cards) {
  // filled_ is set before the vendor check, so a fill that finds no vendor word still blocks every
  // later fill.
  if (filled_ || cards.empty()) return;
  filled_ = true;
  std::lock_guard lock(state_mu_);
  std::string word;
  for (const char* w : {"NVIDIA", "AMD", "Intel", "Qualcomm", "Microsoft"}) {
    if (base::ContainsIgnoreCase(vendor_, w) || base::ContainsIgnoreCase(renderer_, w)) {
      word = w;
      break;
    }
  }
  if (word.empty()) return;
  int primary = -1;
  // The primary card is the first whose name or manufacturer contains the vendor word; its driver
  // facts become the primary ones.
  for (size_t i = 0; i < cards.size(); ++i) {
    if (base::ContainsIgnoreCase(cards[i].card_name, word) || base::ContainsIgnoreCase(cards[i].manufacturer, word)) {
      primary = static_cast<int>(i);
      driver_version_ = cards[i].driver_version;
      driver_date_ = cards[i].driver_date;
      break;
    }
  }
  if (cards.size() >= 2) {
    // The second adapter is card 1 when the primary is card 0, else card 0, including when no card
    // matched. With cards [A, B] and B matching, A is second. Any number of cards from two up is
    // recorded as 2.
    const DxDiagCard& second = cards[primary == 0 ? 1 : 0];
    second_vendor_ = second.manufacturer;
    second_renderer_ = second.card_name;
    second_driver_version_ = second.driver_version;
    second_driver_date_ = second.driver_date;
    card_count_ = 2;
  }
  std::string dx = DxDiagKey();
  auto put = [&dx](const char* name, const std::string& v) {
    // Empty values are not written, so earlier cached values remain; the count is always written.
    if (!v.empty()) base::reg::WriteString(kHKLM, dx, name, v);
  };
  put("OpenglDriverVersion", driver_version_);
  put("OpenglDriverPublishDate", driver_date_);
  put("SecondGCVendor", second_vendor_);
  put("SecondGCRenderer", second_renderer_);
  put("SecondGCDriverVersion", second_driver_version_);
  put("SecondGCDriverPublishDate", second_driver_date_);
  base::reg::WriteNumber(kHKLM, dx, "GraphicCardCount", card_count_);
}

#define KV_READER(type, name, field)            \
  type GraphicInfoDetector::name() const {      \
    std::lock_guard lock(state_mu_);            \
    return field;                               \
  }
KV_READER(bool, ready, ready_)
KV_READER(int, opengl_major, major_)
KV_READER(int, opengl_minor, minor_)
KV_READER(std::string, opengl_vendor, vendor_)
KV_READER(std::string, opengl_renderer, renderer_)
KV_READER(std::string, opengl_version, version_)
KV_READER(std::string, vendor_class, vendor_class_)
KV_READER(std::string, driver_version, driver_version_)
KV_READER(std::string, driver_publish_date, driver_date_)
KV_READER(std::string, second_vendor, second_vendor_)
KV_READER(std::string, second_renderer, second_renderer_)
KV_READER(std::string, second_driver_version, second_driver_version_)
KV_READER(std::string, second_driver_publish_date, second_driver_date_)
KV_READER(int, card_count, card_count_)
#undef KV_READER

}  // namespace envinfo
