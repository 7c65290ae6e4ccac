// Child programs of the diagnosis tests, chosen by the first argument:
//   toast LOG_DIR COUNT    opens the log in LOG_DIR and shows COUNT toasts ("title N", "text N")
//   exit-during ROOT_TEMP DELAY_MS   starts a diagnosis, waits DELAY_MS and ends the process the
//                          way the installer's main does (flush, then _exit) while the
//                          collection runs
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "base/logger.h"
#include "installer/diagnosis.h"
#include "installer/product_locations.h"
#include "installer/toast.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  base::Logger::Instance().OpenIn(argv[2], "kelvane_install");
  if (mode == "toast") {
    for (int i = 1; i <= std::atoi(argv[3]); ++i)
      installer::ShowToast("title " + std::to_string(i), "text " + std::to_string(i));
    base::Logger::Instance().Close();
    return 0;
  }
  if (mode == "exit-during") {
    installer::ProductLocations::Instance().SetProductName("Kelvane");
    installer::StartDiagnosis();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    const int code = installer::DiagnosisThreadsRunning() > 0 ? 0 : 3;  // 3: the collection was already over
    std::fflush(nullptr);
    _exit(code);
  }
  return 2;
}
