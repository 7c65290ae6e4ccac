#include "envinfo/opengl_demo.h"

#include "base/reg_helpers.h"
#include "envinfo/product_keys.h"
#include "platform/process.h"

namespace envinfo {

int RunOpenGlDemo(const std::filesystem::path& store_version_dir) {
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
  int result = run.started ? run.exit_code.value_or(-1) : run.error;
  base::reg::WriteNumber(base::reg::kHKLM, keys::kEnv, "OpenglDemoResult", result);
  return result;
}

}  // namespace envinfo
