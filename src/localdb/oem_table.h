// oem::OemTable: the "configs" table of "OTable.db", holding OEM and channel data; here the
// update-service answer stored per channel for SDK installs. Plus the "OemCounter" registry
// value, a bit set per known SDK product that ever started an install.
// One thread at a time per table object; the counter functions are safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "localdb/config_table.h"
#include "net/update_data.h"

namespace oem {

// "oem.channel.client_update_info.<channel>".
std::string ClientUpdateInfoKey(uint64_t channel_id);

class OemTable : public config_table::ConfigTable {
 public:
  // Opens "OTable.db" in `db_dir` (the product's roaming "db" folder).
  explicit OemTable(const std::filesystem::path& db_dir, std::string device_id = {});

  // The stored answer of the channel; empty when there is no row or it does not read as an
  // update answer ("version", optional "exp_id", "components").
  std::optional<data::ClientUpdateInfo> GetClientUpdateInfo(uint64_t channel_id);
  // Stores the answer (encrypt false, json_data empty).
  bool SetClientUpdateInfo(uint64_t channel_id, const data::ClientUpdateInfo& info);
};

// The bit of a known SDK product name ("zeb" 1, "quorral" 2, "vastro" 4, "tumbrel" 8); 0
// for any other name.
uint64_t OemCounterBit(std::string_view sdk_product);
// Sets the product's bit in HKLM <product key> "OemCounter" (REG_QWORD, 0 when absent),
// writing only when the value changes. Returns whether a write happened.
bool ApplyOemCounter(std::string_view sdk_product);
// ApplyOemCounter on the first call in the process; later calls do nothing.
void UpdateOemCounterOnce(std::string_view sdk_product);

}  // namespace oem
