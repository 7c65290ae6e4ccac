/*
 * Runs one process's messaging. Init opens a receiving channel per chosen namespace, each with a
 * thread, and then raises a named marker so senders can see it listens. Each thread hands messages
 * to HandleMessage, which parses and filters them. A packet with a response channel goes to a
 * responder, any other to a msg_id handler, each on a handler_tasks_ task, and every dispatched
 * packet is counted in stats_. Send opens the target's channel for each packet. Query opens a
 * private channel, sends it in the packet and waits for one answer. Shutdown undoes Init in
 * reverse order.
 */
#include "ipc/messenger.h"


#include <algorithm>
#include <chrono>

#include "base/guid.h"
#include "base/logger.h"
#include "ipc/messages.h"
#include "ipc/process_types.h"
#include "platform/process.h"
#include "platform/sandbox.h"

namespace ipc {

using nlohmann::json;

namespace {

// Upper bound on one Recv in ReceiveLoop, so the loop rechecks shutdown_ at least this often.
constexpr uint32_t kReceiveSliceMs = 2000;
// A Query with timeout 2500 waits in slices of 1000, 1000 and 500 ms, rechecking shutdown_ between
// them.
constexpr uint32_t kQuerySliceMs = 1000;

// Steady clock, so a change of the wall clock cannot stretch or cut a Query deadline.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sends raw bytes once on a channel: the answer to a query.
bool SendRaw(const std::string& channel_name, bool global, const std::string& bytes) {
  // Connect(false) is the sending side, as in Send. Init and Query use Connect(true) for the
  // listening side.
  auto ch = Channel::Open(channel_name, global);
  if (!ch || !ch->Connect(false)) return false;
  return ch->Send(bytes.data(), bytes.size(), 0);
}

}  // namespace

Messenger& Messenger::Current() { return base::Current<Messenger>::Require("ipc::Messenger"); }

Messenger::Messenger() = default;

Messenger::~Messenger() { Shutdown(); }

// Type 10008 in the global namespace gives "Global\\kelvane_ipc_inited_Installer"; locally the
// prefix is absent.
std::string Messenger::MarkerName(int32_t type, bool global) {
  return std::string(global ? "Global\\" : "") + "kelvane_ipc_inited_" + std::string(TypeName(type));
}

bool Messenger::IsListening(int32_t type, bool global) {
  if (!NeedsMarkerCheck(type)) return true;
  return platform::NamedMutex::Exists(MarkerName(type, global));
}

bool Messenger::Init(int32_t own_type, ListenNamespace where) {
  std::lock_guard<std::mutex> lock(lifecycle_mu_);
  int expected = kIdle;
  // Only the first call moves kIdle to kRunning. A call after Shutdown finds kShutDown and fails
  // too.
  if (!state_.compare_exchange_strong(expected, kRunning)) return false;
  own_type_.store(own_type);
  shutdown_.store(false);
  std::string_view name = TypeName(own_type);
  // An UNKNOWN type still counts as running and returns true, but it has no receiver or marker and
  // can only send.
  if (name == "UNKNOWN") return true;

  std::vector<bool> spaces;
  switch (where) {
    case ListenNamespace::kByElevation:
      spaces = {platform::IsElevated()};
      break;
    case ListenNamespace::kGlobal:
      spaces = {true};
      break;
    case ListenNamespace::kLocal:
      spaces = {false};
      break;
    case ListenNamespace::kBoth:
      spaces = {true, false};
      break;
  }
  bool ok = true;
  // kBoth yields two receivers, one thread each. A failure in one namespace does not stop the
  // other.
  for (bool global : spaces) {
    auto r = std::make_unique<Receiver>();
    r->channel = Channel::Open(name, global);
    if (!r->channel || !r->channel->Connect(true)) {
      KLOG("ipc receiver open fail, channel: {}, global: {}", name, global);
      ok = false;
      continue;
    }
    Channel* ch = r->channel.get();
    // The thread keeps a raw pointer. Shutdown joins the thread before receivers_ is cleared, so
    // the channel outlives it.
    r->thread = std::thread([this, ch] { ReceiveLoop(ch); });
    receivers_.push_back(std::move(r));
    // The marker goes up once the receiver listens, so that a sender that sees it can deliver.
    auto marker = std::make_unique<platform::NamedMutex>();
    // If this fails, the receiver keeps running, but senders that check markers treat this process
    // as not listening.
    if (marker->Create(MarkerName(own_type, global)) != platform::NamedMutex::Outcome::kCreated) {
      KLOG("ipc marker create fail, name: {}", MarkerName(own_type, global));
      ok = false;
      continue;
    }
    markers_.push_back(std::move(marker));
  }
  return ok;
}

void Messenger::Shutdown() {
  std::lock_guard<std::mutex> lock(lifecycle_mu_);
  // The exchange makes a second call return at once; shutdown_ is set first so loops and Send stop
  // even then.
  int prev = state_.exchange(kShutDown);
  shutdown_.store(true);
  if (prev == kShutDown) return;
  // Interrupts every channel before joining any thread, so a thread blocked in Recv is released.
  for (auto& r : receivers_) r->channel->Interrupt();
  for (auto& r : receivers_)
    if (r->thread.joinable()) r->thread.join();
  receivers_.clear();
  markers_.clear();
  handler_tasks_.RequestStop();
  for (const std::string& name : handler_tasks_.JoinAll(kHandlerDeadline))
    KLOG("ipc {} still running at shutdown", name);
  // Only a messenger that ran persists stats, so destroying a never-initialised one writes
  // nothing.
  if (prev == kRunning) stats_.Persist();
}

bool Messenger::RegisterHandler(int32_t msg_id, Handler handler) {
  std::lock_guard<std::mutex> lock(registry_mu_);
  // emplace keeps the first handler for a msg_id, while RegisterResponder below replaces any
  // earlier responder.
  return handlers_.emplace(msg_id, std::move(handler)).second;
}

void Messenger::RegisterResponder(int32_t query_id, Responder responder) {
  std::lock_guard<std::mutex> lock(registry_mu_);
  responders_[query_id] = std::move(responder);
}

IpcPacketPtr Messenger::NewPacket(int32_t to, int32_t msg_id, json data, bool handle_self_ipc) const {
  return IpcPacket::Create(own_type(), to, msg_id, std::move(data), handle_self_ipc);
}

bool Messenger::Send(IpcPacket& packet, SendOptions options) {
  std::string_view name = TypeName(packet.to);
  if (name == "UNKNOWN" || shutdown_.load()) return false;
  // kAuto picks global whenever the receiver's global marker exists, for example for an elevated
  // receiver.
  bool global = options.ns == SendNamespace::kGlobal ||
                (options.ns == SendNamespace::kAuto && platform::NamedMutex::Exists(MarkerName(packet.to, true)));
  // Returns without counting stats, as the UNKNOWN and shutdown cases above do.
  if (!IsListening(packet.to, global)) return false;
  auto ch = Channel::Open(name, global);
  bool ok = false;
  if (ch && ch->Connect(false)) {
    // Stamped just before serialising, so the time is in the bytes and the receiver's cost
    // measures transit.
    packet.send_time_us = NowMicros();
    std::string bytes = packet.Serialize();
    ok = ch->Send(bytes.data(), bytes.size(), 0);
  }
  // Counted for every attempt that reached the channel, whether or not it succeeded.
  stats_.CountSend({packet.from, packet.to, packet.msg_id}, ok);
  return ok;
}

QueryAnswer Messenger::Query(int32_t to, int32_t query_id, json data, uint32_t timeout_ms) {
  // Starts as kSendFailed, the result when the private channel or the Send fails.
  QueryAnswer answer;
  if (shutdown_.load()) {
    answer.result = QueryResult::kShutdown;
    return answer;
  }
  std::string channel_name = platform::CurrentExePath().filename().string() + "-" + base::NewGuid(false);
  // Global when elevated. The responder chooses the namespace from the packet's uac, which Create
  // also sets from elevation, so both sides match.
  auto ch = Channel::Open(channel_name, platform::IsElevated());
  if (!ch || !ch->Connect(true)) return answer;
  auto packet = NewPacket(to, kMsgQuery, json{{"query_id", query_id}, {"data", std::move(data)}}, false);
  packet->response_channel = channel_name;
  if (!Send(*packet)) return answer;
  const int64_t deadline = SteadyMs() + timeout_ms;
  while (true) {
    if (shutdown_.load()) {
      answer.result = QueryResult::kShutdown;
      return answer;
    }
    int64_t left = deadline - SteadyMs();
    if (left <= 0) {
      answer.result = QueryResult::kTimeout;
      return answer;
    }
    std::string bytes = ch->Recv(static_cast<uint32_t>(std::min<int64_t>(left, kQuerySliceMs)));
    // An empty read is a timed-out slice; the loop rechecks shutdown and the deadline.
    if (bytes.empty()) continue;
    size_t nul = bytes.find('\0');
    if (nul != std::string::npos) bytes.resize(nul);
    // Non-throwing parse: bad text yields a discarded value, reported as kBadAnswer with a null
    // response.
    answer.response = json::parse(bytes, nullptr, false);
    answer.result = answer.response.is_discarded() ? QueryResult::kBadAnswer : QueryResult::kOk;
    if (answer.result == QueryResult::kBadAnswer) answer.response = nullptr;
    return answer;
  }
}

bool Messenger::Filtered(const IpcPacket& packet, std::string* reason) const {
  return ipc::Filtered(packet, own_type(), static_cast<uint64_t>(platform::CurrentProcessId()), reason);
}

void Messenger::ReceiveLoop(Channel* channel) {
  while (!shutdown_.load()) {
    std::string bytes = channel->Recv(kReceiveSliceMs);
    // Rechecked after Recv so a message that arrives during Shutdown is dropped, not dispatched.
    if (shutdown_.load()) break;
    if (!bytes.empty()) HandleMessage(bytes);
  }
}

void Messenger::HandleMessage(const std::string& bytes) {
  std::string error;
  auto parsed = IpcPacket::Parse(bytes, &error);
  if (!parsed) {
    KLOG("ipc packet dropped, parse fail: {}", error);
    return;
  }
  auto packet = std::make_shared<IpcPacket>(std::move(*parsed));
  std::string reason;
  if (Filtered(*packet, &reason)) {
    KLOG_DEBUG("ipc packet dropped, msg_id: {}, from: {}, reason: {}", packet->msg_id, packet->from, reason);
    return;
  }
  // A non-empty response_channel marks a query; its data must hold an integer query_id.
  if (packet->response_channel && !packet->response_channel->empty()) {
    const json& body = packet->data;
    Responder responder;
    if (body.is_object() && body.contains("query_id") && body["query_id"].is_number_integer()) {
      // The responder is copied under the lock and called later outside it, so registration does
      // not block on a running responder.
      std::lock_guard<std::mutex> lock(registry_mu_);
      auto it = responders_.find(body["query_id"].get<int32_t>());
      if (it != responders_.end()) responder = it->second;
    }
    if (responder) {
      json query_data = body.contains("data") ? body["data"] : json();
      std::string channel_name = *packet->response_channel;
      // With no uac the answer goes to the global namespace.
      bool global = !packet->uac || *packet->uac;
      auto id = handler_tasks_.Start("responder", [responder, query_data, channel_name, global](std::stop_token) {
        std::string answer = CompactJson(responder(query_data));
        answer.push_back('\0');
        if (!SendRaw(channel_name, global, answer)) KLOG("ipc query answer fail, channel: {}", channel_name);
      });
      // Start returns 0 once the runner is stopping, so the query then goes unanswered.
      if (id == 0) KLOG("ipc query not answered, shutting down, msg_id: {}", packet->msg_id);
    } else {
      KLOG("ipc query without responder, msg_id: {}", packet->msg_id);
    }
  } else {
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(registry_mu_);
      auto it = handlers_.find(packet->msg_id);
      if (it != handlers_.end()) handler = it->second;
    }
    // With no handler the packet is silently dropped; a handler's bool result is not used here.
    if (handler && handler_tasks_.Start("handler", [handler, packet](std::stop_token) { handler(packet); }) == 0)
      KLOG("ipc packet not handled, shutting down, msg_id: {}", packet->msg_id);
  }
  // Cost in microseconds: sent at 1000000 and received at 1000250 gives 250. It is 0 when there is
  // no timestamp or the sender's clock is ahead. Only packets that passed parse and filter are
  // counted.
  double cost = 0;
  if (packet->send_time_us) {
    uint64_t now = NowMicros();
    cost = now > *packet->send_time_us ? static_cast<double>(now - *packet->send_time_us) : 0.0;
  }
  stats_.CountReceive({packet->from, packet->to, packet->msg_id}, cost);
}

// Each forwards to Current(), which aborts when no messenger is registered.
bool Init(int32_t own_type, ListenNamespace where) { return Messenger::Current().Init(own_type, where); }
void Shutdown() { Messenger::Current().Shutdown(); }
bool RegisterHandler(int32_t msg_id, Handler handler) {
  return Messenger::Current().RegisterHandler(msg_id, std::move(handler));
}
void RegisterResponder(int32_t query_id, Responder responder) {
  Messenger::Current().RegisterResponder(query_id, std::move(responder));
}
bool Send(IpcPacket& packet, SendOptions options) { return Messenger::Current().Send(packet, options); }
QueryAnswer Query(int32_t to, int32_t query_id, json data, uint32_t timeout_ms) {
  return Messenger::Current().Query(to, query_id, std::move(data), timeout_ms);
}
bool Filtered(const IpcPacket& packet, std::string* reason) { return Messenger::Current().Filtered(packet, reason); }

}  // namespace ipc
