// The process's messaging over the product's channels: its own process type, the receiver on
// the channel named after that type, the initialised marker that tells senders it listens,
// message handlers and query responders, sending with a namespace choice, queries with a
// response channel, and traffic statistics.
// Every method is safe from any thread. Init and Shutdown take effect once each; after
// Shutdown, Send and Query fail at once. Handlers and responders run each on a task of the
// messenger's own runner, which Shutdown stops and joins (waiting up to kHandlerDeadline);
// they must hand UI work to the UI thread themselves.
// A program owns its messenger (the installer's process object, a peer's main) and
// registers it as the current one (base::Current) for the free functions at the bottom.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/current.h"
#include "base/task_runner.h"
#include "ipc/channel.h"
#include "ipc/ipc_packet.h"
#include "ipc/traffic_stats.h"
#include "platform/named_mutex.h"

namespace ipc {

enum class SendNamespace {
  kAuto,    // global when the receiver's global marker exists, else local
  kGlobal,
  kLocal,
};
struct SendOptions {
  SendNamespace ns = SendNamespace::kAuto;
};

// Where Init listens. kByElevation: global when the process is elevated, else local (what
// the installer does). The others serve peers that must be reachable in a given namespace.
enum class ListenNamespace { kByElevation, kGlobal, kLocal, kBoth };

enum class QueryResult { kOk, kSendFailed, kTimeout, kShutdown, kBadAnswer };
struct QueryAnswer {
  QueryResult result = QueryResult::kSendFailed;
  nlohmann::json response;  // the answer's JSON when kOk
};

// Returns whether the message was handled; runs on its own thread.
using Handler = std::function<bool(const IpcPacketPtr& packet)>;
// Turns a query's "data" into the answer.
using Responder = std::function<nlohmann::json(const nlohmann::json& data)>;

class Messenger {
 public:
  // The messenger its owner registered (base::Current<Messenger>::Scope); aborts when none.
  static Messenger& Current();

  // How long Shutdown waits for running handlers and responders.
  static constexpr std::chrono::milliseconds kHandlerDeadline{5000};

  Messenger();
  ~Messenger();  // shuts down
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  // Records the own type, starts receiving on the channel named by its type name (unless
  // "UNKNOWN") and creates the initialised marker. Runs once; later calls return false and
  // change nothing. False also when the receiver or the marker could not be set up (the
  // messenger can still send).
  bool Init(int32_t own_type, ListenNamespace where = ListenNamespace::kByElevation);
  // Stops and releases the receiver, releases the marker and persists the statistics.
  void Shutdown();
  bool initialized() const { return state_.load() >= kRunning; }
  bool shut_down() const { return state_.load() == kShutDown; }
  int32_t own_type() const { return own_type_.load(); }

  // False when msg_id already has a handler.
  bool RegisterHandler(int32_t msg_id, Handler handler);
  void RegisterResponder(int32_t query_id, Responder responder);

  // A packet from this process's type (see IpcPacket::Create).
  IpcPacketPtr NewPacket(int32_t to, int32_t msg_id, nlohmann::json data, bool handle_self_ipc) const;

  // Sends the packet to the channel of its `to` type. False when that type has no name,
  // after Shutdown, when a checked type's marker is missing in the chosen namespace, or when
  // the channel cannot be opened or has no receiver. Sets send_time_us.
  bool Send(IpcPacket& packet, SendOptions options = {});
  // Sends a query (message 9999) and waits up to timeout_ms for the answer on a response
  // channel of its own.
  QueryAnswer Query(int32_t to, int32_t query_id, nlohmann::json data, uint32_t timeout_ms);

  // Whether a receiver of `type` listens in the namespace (its marker exists); true for types
  // that are not checked.
  static bool IsListening(int32_t type, bool global);
  static std::string MarkerName(int32_t type, bool global);

  // True when a received packet must be dropped; *reason says why.
  bool Filtered(const IpcPacket& packet, std::string* reason = nullptr) const;

  const TrafficStats& stats() const { return stats_; }

  // Handles one received message as the receive task does (tests feed packets through here).
  void HandleMessage(const std::string& bytes);

 private:
  enum State { kIdle = 0, kRunning = 1, kShutDown = 2 };
  struct Receiver {
    std::unique_ptr<Channel> channel;
    std::thread thread;
  };
  void ReceiveLoop(Channel* channel);

  std::atomic<int> state_{kIdle};
  std::atomic<int32_t> own_type_{0};
  std::atomic<bool> shutdown_{false};
  std::mutex lifecycle_mu_;
  std::vector<std::unique_ptr<Receiver>> receivers_;
  std::vector<std::unique_ptr<platform::NamedMutex>> markers_;

  mutable std::mutex registry_mu_;
  std::map<int32_t, Handler> handlers_;
  std::map<int32_t, Responder> responders_;
  TrafficStats stats_;
  base::TaskRunner handler_tasks_;  // declared last: joined before the registry goes
};

// The current messenger's operations.
bool Init(int32_t own_type, ListenNamespace where = ListenNamespace::kByElevation);
void Shutdown();
bool RegisterHandler(int32_t msg_id, Handler handler);
void RegisterResponder(int32_t query_id, Responder responder);
bool Send(IpcPacket& packet, SendOptions options = {});
QueryAnswer Query(int32_t to, int32_t query_id, nlohmann::json data, uint32_t timeout_ms);
bool Filtered(const IpcPacket& packet, std::string* reason = nullptr);

}  // namespace ipc
