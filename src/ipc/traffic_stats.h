// Counts of the packets a process sent and received, per (from, to, msg_id): sends with
// their successes, receipts with their average cost (microseconds from the packet's send
// time to its receipt, 0 when the packet has none). Persisted at shutdown by merging with
// what earlier runs stored under the product key in HKCU ("ipc_send_analysis",
// "ipc_recv_analysis"). Thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ipc {

struct TrafficKey {
  int32_t from = 0, to = 0, msg_id = 0;
  auto operator<=>(const TrafficKey&) const = default;
};
struct SendCount {
  uint64_t total = 0, success = 0;
};
struct RecvCount {
  uint64_t total = 0;
  double avg_cost = 0;
};

class TrafficStats {
 public:
  void CountSend(const TrafficKey& key, bool success);
  void CountReceive(const TrafficKey& key, double cost_us);
  std::map<TrafficKey, SendCount> sends() const;
  std::map<TrafficKey, RecvCount> receives() const;

  // Merges with the stored values, deletes them, and writes the merged ones. Returns false
  // when a write failed.
  bool Persist();

  // The stored JSON forms: [[{"from","msg_id","to"}, {"success","total"}], ...] and
  // [[key, {"avg_cost","total"}], ...]. Malformed entries are skipped when reading.
  static nlohmann::json SendsToJson(const std::map<TrafficKey, SendCount>& m);
  static nlohmann::json ReceivesToJson(const std::map<TrafficKey, RecvCount>& m);
  static void MergeSends(const nlohmann::json& stored, std::map<TrafficKey, SendCount>* into);
  static void MergeReceives(const nlohmann::json& stored, std::map<TrafficKey, RecvCount>* into);

  static constexpr const char* kSendValue = "ipc_send_analysis";
  static constexpr const char* kRecvValue = "ipc_recv_analysis";

 private:
  mutable std::mutex mu_;
  std::map<TrafficKey, SendCount> sends_;
  std::map<TrafficKey, RecvCount> receives_;
};

}  // namespace ipc
