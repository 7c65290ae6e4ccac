// Product facts read straight from the registry store and the volume table, for running
// the machine facts outside the installer. Stateless; safe from any thread.
#pragma once

#include "envinfo/product_facts.h"

namespace kvtool {

class RegistryProductFacts : public envinfo::ProductFacts {
 public:
  std::string DeviceId() override;
  int64_t ClientType() override;
  int64_t PreDownloadSwitch() override;
  std::string KindVersion(int kind) override;
  std::string ProductVersion() override;
  uint64_t ChannelId() override;
  std::filesystem::path StoreVersionDir() override;
  std::filesystem::path StoreExePath() override;
  int64_t AppStoreLaunchTime() override;
  uint64_t LargestVolumeFreeBytes() override;
};

}  // namespace kvtool
