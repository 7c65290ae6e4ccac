/*
 * Stores each channel's client update info as JSON in the value column of the inherited config
 * table, under a per-channel key. Also keeps a registry bitmask recording which known SDK products
 * have been seen.
 */
#include "localdb/oem_table.h"

#include <mutex>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/reg_helpers.h"
#include "net/service_answers.h"

namespace oem {

std::string ClientUpdateInfoKey(uint64_t channel_id) { return fmt::format("oem.channel.client_update_info.{}", channel_id); }

OemTable::OemTable(const std::filesystem::path& db_dir, std::string device_id)
    : ConfigTable(db_dir / "OTable.db", std::move(device_id)) {}

std::optional<data::ClientUpdateInfo> OemTable::GetClientUpdateInfo(uint64_t channel_id) {
  // The answer is kept in value, not json_data, so no deciphering is involved; a parse error is
  // logged and gives an empty result.
  auto row = get(ClientUpdateInfoKey(channel_id));
  if (!row) return std::nullopt;
  try {
    return net::ClientUpdateInfoFromJson(nlohmann::json::parse(row->value));
  } catch (const std::exception& e) {
    KLOG("stored client update info unreadable: {}", e.what());
    return std::nullopt;
  }
}

bool OemTable::SetClientUpdateInfo(uint64_t channel_id, const data::ClientUpdateInfo& info) {
  config_table::ConfigRow row;
  row.key = ClientUpdateInfoKey(channel_id);
  row.value = net::ClientUpdateInfoToJson(info).dump();
  return set(row);
}

uint64_t OemCounterBit(std::string_view sdk_product) {
  // Each product has its own bit, so OR-ing them keeps every product seen.
  if (sdk_product == "zeb") return 1;
  if (sdk_product == "quorral") return 2;
  if (sdk_product == "vastro") return 4;
  if (sdk_product == "tumbrel") return 8;
  return 0;
}

bool ApplyOemCounter(std::string_view sdk_product) {
  uint64_t bit = OemCounterBit(sdk_product);
  if (bit == 0) return false;
  auto old = static_cast<uint64_t>(base::reg::ReadNumber(base::reg::kHKLM, base::reg::kProductKey, "OemCounter", 0));
  uint64_t now = old | bit;
  // An old value of 5 with bit 2 gives 7 and writes; an old value of 7 gives 7 again and returns
  // false without writing.
  if (now == old) return false;
  return base::reg::WriteNumber(base::reg::kHKLM, base::reg::kProductKey, "OemCounter", static_cast<int64_t>(now)).ok();
}

void UpdateOemCounterOnce(std::string_view sdk_product) {
  static std::once_flag once;
  // The once flag is static, so only the first call's product is applied, even if later calls name
  // another.
  std::call_once(once, [&] { ApplyOemCounter(sdk_product); });
}

}  // namespace oem
