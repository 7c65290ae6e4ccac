/*
 * Keeps per-key send and receive counters in two maps under mu_, and converts them to and from the
 * stored JSON arrays. Persist snapshots both maps under the lock, merges in the values read from
 * the registry, deletes those values and writes the merged sets back. The JSON and merge helpers
 * are static and work only on the maps passed to them.
 */
#include "ipc/traffic_stats.h"

#include "base/reg_helpers.h"
#include "ipc/ipc_packet.h"

namespace ipc {

using nlohmann::json;

void TrafficStats::CountSend(const TrafficKey& key, bool success) {
  std::lock_guard<std::mutex> lock(mu_);
  SendCount& c = sends_[key];
  ++c.total;
  if (success) ++c.success;
}

void TrafficStats::CountReceive(const TrafficKey& key, double cost_us) {
  std::lock_guard<std::mutex> lock(mu_);
  RecvCount& c = receives_[key];
  // Running mean over total+1 samples: an average of 10 over 3 receipts plus a cost of 30 gives
  // (30+30)/4 = 15. operator[] starts an unseen key at zero.
  c.avg_cost = (c.avg_cost * static_cast<double>(c.total) + cost_us) / static_cast<double>(c.total + 1);
  ++c.total;
}

// Returns a copy taken under the lock, so callers read it without holding mu_.
std::map<TrafficKey, SendCount> TrafficStats::sends() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sends_;
}

std::map<TrafficKey, RecvCount> TrafficStats::receives() const {
  std::lock_guard<std::mutex> lock(mu_);
  return receives_;
}

namespace {

json KeyJson(const TrafficKey& k) { return {{"from", k.from}, {"to", k.to}, {"msg_id", k.msg_id}}; }

bool ReadKey(const json& j, TrafficKey* k) {
  if (!j.is_object()) return false;
  for (const char* f : {"from", "to", "msg_id"})
    if (!j.contains(f) || !j[f].is_number_integer()) return false;
  k->from = j["from"].get<int32_t>();
  k->to = j["to"].get<int32_t>();
  k->msg_id = j["msg_id"].get<int32_t>();
  return true;
}

// Only non-negative integers parse as unsigned, so a negative, fractional or missing count reads
// as 0.
uint64_t UintOr0(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

json ParseStored(const std::string& text) {
  if (text.empty()) return json::array();
  // Parsed without exceptions: text that fails to parse, or anything that is not an array, yields
  // an empty array.
  json j = json::parse(text, nullptr, false);
  return j.is_array() ? j : json::array();
}

}  // namespace

json TrafficStats::SendsToJson(const std::map<TrafficKey, SendCount>& m) {
  json out = json::array();
  for (const auto& [k, v] : m) out.push_back(json::array({KeyJson(k), {{"total", v.total}, {"success", v.success}}}));
  return out;
}

json TrafficStats::ReceivesToJson(const std::map<TrafficKey, RecvCount>& m) {
  json out = json::array();
  for (const auto& [k, v] : m)
    out.push_back(json::array({KeyJson(k), {{"total", v.total}, {"avg_cost", v.avg_cost}}}));
  return out;
}

void TrafficStats::MergeSends(const json& stored, std::map<TrafficKey, SendCount>* into) {
  if (!stored.is_array()) return;
  for (const auto& pair : stored) {
    TrafficKey k;
    if (!pair.is_array() || pair.size() != 2 || !ReadKey(pair[0], &k) || !pair[1].is_object()) continue;
    SendCount& c = (*into)[k];
    c.total += UintOr0(pair[1], "total");
    c.success += UintOr0(pair[1], "success");
  }
}

void TrafficStats::MergeReceives(const json& stored, std::map<TrafficKey, RecvCount>* into) {
  if (!stored.is_array()) return;
  for (const auto& pair : stored) {
    TrafficKey k;
    if (!pair.is_array() || pair.size() != 2 || !ReadKey(pair[0], &k) || !pair[1].is_object()) continue;
    uint64_t total = UintOr0(pair[1], "total");
    auto it = pair[1].find("avg_cost");
    double avg = it != pair[1].end() && it->is_number() ? it->get<double>() : 0.0;
    // A zero total is skipped before operator[], so it neither creates a key nor divides by zero.
    if (total == 0) continue;
    RecvCount& c = (*into)[k];
    // Weighted by the two totals: 2 receipts at 10 merged with 6 stored at 30 give (20+180)/8 =
    // 25.
    c.avg_cost = (c.avg_cost * static_cast<double>(c.total) + avg * static_cast<double>(total)) /
                 static_cast<double>(c.total + total);
    c.total += total;
  }
}

bool TrafficStats::Persist() {
  std::map<TrafficKey, SendCount> sends;
  std::map<TrafficKey, RecvCount> receives;
  {
    // Only the copy is taken under the lock; the registry I/O runs without it.
    std::lock_guard<std::mutex> lock(mu_);
    sends = sends_;
    receives = receives_;
  }
  using base::reg::kHKCU;
  using base::reg::kProductKey;
  MergeSends(ParseStored(base::reg::ReadString(kHKCU, kProductKey, kSendValue)), &sends);
  MergeReceives(ParseStored(base::reg::ReadString(kHKCU, kProductKey, kRecvValue)), &receives);
  // Deleted before writing, so an empty map leaves no stored value behind.
  base::reg::DeleteValue(kHKCU, kProductKey, kSendValue);
  base::reg::DeleteValue(kHKCU, kProductKey, kRecvValue);
  bool ok = true;
  // The write is on the left of && ok, so the receive write still runs after a failed send write.
  if (!sends.empty()) ok = base::reg::WriteString(kHKCU, kProductKey, kSendValue, CompactJson(SendsToJson(sends))).ok() && ok;
  if (!receives.empty())
    ok = base::reg::WriteString(kHKCU, kProductKey, kRecvValue, CompactJson(ReceivesToJson(receives))).ok() && ok;
  return ok;
}

}  // namespace ipc
