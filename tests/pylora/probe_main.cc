// Reports a few events through the analytics client and stops it: a second process for the
// tests of counters and stored events across runs. Usage: pylora_probe STORAGE_DIR COUNT
#include <cstdlib>
#include <string>

#include "base/settings.h"
#include "pylora/pylora_client.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  pylora::PyloraConfig config;
  config.app_key = base::settings::Get(base::settings::kAnalyticsAppKey);
  config.storage_dir = argv[1];
  config.use_storage = 1;
  config.uninit_wait_ms = 5000;
  pylora::PyloraClient client;
  client.InitSDK(config);
  client.set_common_params({{"probe", "1"}});
  int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) client.Report("probe_event", {{"index", std::to_string(i)}});
  client.UninitSDK();
  return 0;
}
