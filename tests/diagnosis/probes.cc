// Child programs of the diagnosis tests, chosen by the first argument:
//   toast LOG_DIR COUNT    opens the log in LOG_DIR and shows COUNT toasts ("title N", "text N"),
//                          logs how long the calls took, then waits for the answers
//   exit-during ROOT_TEMP DELAY_MS   starts a diagnosis, waits DELAY_MS and returns from main
//                          while the collection runs, as the installer's main does: the
//                          process object stops and joins the collection, then the statics
//                          (the HTTP stack's among them) are torn down
//   exit-while-packing LOG_DIR MARK   starts a diagnosis, waits until the file MARK exists (the
//                          packing plugin made it) and returns from main while it packs
// Exit codes of exit-during: 0 the collection was running at the end, 3 it was already over,
// 4 it did not end within the process object's deadline.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/logger.h"
#include "installer/services/diagnosis.h"
#include "installer/run/process.h"
#include "installer/services/toast.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  installer::Process process;
  process.logger().OpenIn(argv[2], "kelvane_install");
  if (mode == "toast") {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= std::atoi(argv[3]); ++i)
      installer::ShowToast("title " + std::to_string(i), "text " + std::to_string(i));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    KLOG("probe: the toasts were asked for in {} ms", took.count());
    if (!process.toasts().Drain(std::chrono::seconds(30))) KLOG("probe: toasts still pending");
    process.logger().Close();
    return 0;
  }
  if (mode == "exit-during") {
    process.locations().SetProductName("Kelvane");
    installer::StartDiagnosis();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    const int code = installer::DiagnosisThreadsRunning() > 0 ? 0 : 3;
    process.tasks().RequestStop();
    // ThreadSanitizer makes the collection (machine facts, packing) many times slower than it
    // is; the join must still come, only later.
#if defined(__SANITIZE_THREAD__)
    const auto deadline = 6 * installer::Process::kTaskDeadline;
#else
    const auto deadline = installer::Process::kTaskDeadline;
#endif
    if (!process.tasks().JoinAll(deadline).empty()) return 4;
    return code;
  }
  if (mode == "exit-while-packing") {
    process.locations().SetProductName("Kelvane");
    installer::StartDiagnosis();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!std::filesystem::exists(argv[3])) {
      if (std::chrono::steady_clock::now() > give_up) return 5;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;  // the process object stops the collection, waits for it, and gives up on it
  }
  return 2;
}
