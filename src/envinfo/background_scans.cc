/*
 * Starts each machine-fact scan lazily, from the query that needs it. The OpenGL check starts only
 * when no result is recorded yet, and the security scan only in the store's executable; each
 * starts at most once per object. A mutex guards the thread handles and their started flags. The
 * security code is cached in an atomic, where -1 means not yet known. The queries answer from
 * registry values, not from the threads themselves.
 */
#include "envinfo/background_scans.h"

#include "base/reg_helpers.h"
#include "envinfo/graphic_info_detector.h"
#include "envinfo/opengl_demo.h"
#include "envinfo/product_facts.h"
#include "envinfo/product_keys.h"
#include "envinfo/security_software.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace envinfo {

BackgroundScans::Options BackgroundScans::SystemOptions() {
  Options o;
  o.exe_name = platform::CurrentExePath().filename().string();
  // Evaluated only when the demo thread starts, so constructing the options reads no product
  // facts; the path is empty when the facts are unavailable.
  o.store_version_dir = [] {
    auto facts = GetProductFacts();
    return facts ? facts->StoreVersionDir() : std::filesystem::path();
  };
  return o;
}

BackgroundScans::BackgroundScans(Options options)
    : options_(std::move(options)), is_store_(IsStoreExecutable(options_.exe_name)) {
  if (!options_.run_opengl_demo) options_.run_opengl_demo = RunOpenGlDemo;
  if (!options_.detect_security) options_.detect_security = DetectSecuritySoftware;
}

BackgroundScans::~BackgroundScans() { Wait(); }

// Moves the handles out under the lock and joins outside it, so a query waiting on mu_ is not held
// up for the length of a scan; the started flags stay set, so nothing starts again afterwards.
void BackgroundScans::Wait() {
  std::thread demo, scan;
  {
    std::lock_guard lock(mu_);
    demo = std::move(demo_thread_);
    scan = std::move(scan_thread_);
  }
  if (demo.joinable()) demo.join();
  if (scan.joinable()) scan.join();
}

int BackgroundScans::QueryOpenGlDemoResult() {
  int64_t v = base::reg::ReadNumber(base::reg::kHKLM, keys::kEnv, "OpenglDemoResult", kOpenGlDemoUnknown);
  if (v != kOpenGlDemoUnknown) return static_cast<int>(v);
  std::lock_guard lock(mu_);
  if (!demo_started_) {
    demo_started_ = true;
    std::filesystem::path dir = options_.store_version_dir ? options_.store_version_dir() : std::filesystem::path();
    demo_thread_ = std::thread([run = options_.run_opengl_demo, dir] { run(dir); });
  }
  return kOpenGlDemoUnknown;
}

int64_t BackgroundScans::QuerySecuritySoftwareType() {
  int64_t c = security_cache_.load();
  if (c != -1) return c;
  if (is_store_) {
    std::lock_guard lock(mu_);
    if (!scan_started_) {
      scan_started_ = true;
      scan_thread_ = std::thread([detect = options_.detect_security] { detect(); });
    }
  }
  auto v = platform::reg::GetValue(base::reg::kHKLM, base::reg::kProductKey, "SecuritySoftwareType");
  // Only an 8-byte QWORD counts; any other result answers 0 uncached, so the next call reads the
  // registry again.
  if (v && v->type == platform::kRegQword && v->data.size() == 8) {
    int64_t code = static_cast<int64_t>(*v->AsNumber());
    security_cache_.store(code);
    return code;
  }
  return 0;
}

}  // namespace envinfo
