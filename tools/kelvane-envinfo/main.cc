// kelvane-envinfo: prints the env_info object that the installer's service requests carry
// (compact JSON, keys in ascending order) or, with --summary, the system summary of the
// diagnosis report, one "label: value" row per line.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "envinfo/env_info.h"
#include "envinfo/system_summary.h"
#include "registry_product_facts.h"

int main(int argc, char** argv) {
  bool summary = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--summary") == 0) {
      summary = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("usage: kelvane-envinfo [--summary]\n");
      return 0;
    } else {
      std::fprintf(stderr, "kelvane-envinfo: unknown option %s\nusage: kelvane-envinfo [--summary]\n", argv[i]);
      return 2;
    }
  }
  auto facts = std::make_shared<kvtool::RegistryProductFacts>();
  envinfo::SetProductFacts(facts);
  envinfo::GraphicInfoDetector graphics(envinfo::GraphicInfoDetector::SystemOptions());
  if (summary) {
    graphics.DetectAndWait();
    for (const auto& [label, value] : envinfo::BuildSystemSummary(*facts, graphics)) {
      std::printf("%s: %s\n", label.c_str(), value.c_str());
    }
  } else {
    envinfo::EnvCollector collector(facts, graphics, envinfo::DeviceIdentity::BesideThisProgram());
    std::string json = envinfo::EnvInfoToJson(collector.Collect()).dump();
    std::printf("%s\n", json.c_str());
  }
  return 0;
}
