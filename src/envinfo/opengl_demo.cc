/*
 * Runs the OpenGL check program, waits for it, and records its exit status. It answers queries
 * from that record and starts one background run when there is none.
 */
#include "envinfo/opengl_demo.h"

#include <mutex>
#include <thread>

#include "base/current.h"
#include "base/reg_helpers.h"
#include "base/task_runner.h"
#include "envinfo/product_facts.h"
#include "envinfo/product_keys.h"
#include "platform/process.h"

namespace envinfo {

int RunOpenGlDemo(const std::filesystem::path& store_version_dir) {
  // A recorded 0 skips the run and returns 0. Nothing recorded reads as 1, so the program runs.
  if (base::reg::ReadNumber(base::reg::kHKLM, keys::kEnv, "OpenglDemoResult", 1) == 0) return 0;
  if (store_version_dir.empty()) return 0;
  std::filesystem::path program = store_version_dir / "opengl_checker.exe";
  std::error_code ec;
  if (!std::filesystem::exists(program, ec)) return 0;
  platform::StartOptions opts;
  opts.wait = true;
  opts.quiet = true;
  opts.working_dir = store_version_dir;
  auto run = platform::StartProcess(program, {}, opts);
  // A started program without an exit code gives -1; a failed start gives its error.
  int result = run.started ? run.exit_code.value_or(-1) : run.error;
  base::reg::WriteNumber(base::reg::kHKLM, keys::kEnv, "OpenglDemoResult", result);
  return result;
}

int QueryOpenGlDemoResult() {
  int64_t v = base::reg::ReadNumber(base::reg::kHKLM, keys::kEnv, "OpenglDemoResult", kOpenGlDemoUnknown);
  if (v != kOpenGlDemoUnknown) return static_cast<int>(v);
  static std::once_flag once;
  // Only the first query that finds no record schedules a run, and only while a task runner is
  // current. Every such query returns kOpenGlDemoUnknown.
  std::call_once(once, [] {
    std::filesystem::path dir = GetProductFacts()->StoreVersionDir();
    // On the current owner's runner (the installer's process object); none: not run.
    if (auto* tasks = base::Current<base::TaskRunner>::Get()) tasks->Start("opengl demo", [dir](std::stop_token) {
      static std::once_flag run_once;
      std::call_once(run_once, [&dir] { RunOpenGlDemo(dir); });
    });
  });
  return kOpenGlDemoUnknown;
}

}  // namespace envinfo
