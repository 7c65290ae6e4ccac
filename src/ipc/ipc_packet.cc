/*
 * Builds, serialises, parses and filters the JSON packets sent between processes. Create fills a
 * packet for sending, ToJson and Serialize turn it into NUL-terminated compact JSON, and Parse and
 * FromJson check and rebuild it on the receiving side. Filtered then decides whether the receiving
 * process should ignore the packet.
 */
#include "ipc/ipc_packet.h"

#include <chrono>
#include <limits>

#include "base/guid.h"
#include "platform/process.h"
#include "platform/sandbox.h"

namespace ipc {

using nlohmann::json;

// Wall-clock time, not steady time, so it can be compared across processes.
uint64_t NowMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Uses no indentation, and invalid UTF-8 is replaced instead of throwing.
std::string CompactJson(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::shared_ptr<IpcPacket> IpcPacket::Create(int32_t from, int32_t to, int32_t msg_id, json data,
                                             bool handle_self_ipc) {
  auto p = std::make_shared<IpcPacket>();
  p->from = from;
  p->to = to;
  p->msg_id = msg_id;
  p->data = std::move(data);
  p->uac = platform::IsElevated();
  p->handle_self_ipc = handle_self_ipc;
  p->send_time_us = NowMicros();
  std::string guid = base::NewGuid(false);
  // Keeps unique_id at the 36-character form even when NewGuid returns something else.
  p->unique_id = guid.size() == 36 ? guid : "00000000-0000-0000-0000-000000000000";
  p->from_process_id = static_cast<uint64_t>(platform::CurrentProcessId());
  // A to_process_id of 0 passes Filtered's pid check in every process of the target type.
  p->to_process_id = 0;
  return p;
}

json IpcPacket::ToJson() const {
  json j = json::object();
  j["from"] = from;
  j["to"] = to;
  j["msg_id"] = msg_id;
  j["data"] = data;
  // Fields that are not set are left out of the JSON, not written as null.
  if (uac) j["uac"] = *uac;
  if (handle_self_ipc) j["handle_self_ipc"] = *handle_self_ipc;
  if (send_time_us) j["send_time_us"] = *send_time_us;
  if (unique_id) j["unique_id"] = *unique_id;
  if (from_process_id) j["from_process_id"] = *from_process_id;
  if (to_process_id) j["to_process_id"] = *to_process_id;
  if (response_channel) j["response_channel"] = *response_channel;
  return j;
}

std::string IpcPacket::Serialize() const {
  std::string s = CompactJson(ToJson());
  // Parse cuts at the first NUL, so this terminator and anything after it are ignored.
  s.push_back('\0');
  return s;
}

namespace {

bool ReadInt32(const json& j, const char* key, int32_t* out, std::string* error) {
  auto it = j.find(key);
  if (it == j.end()) {
    *error = std::string("missing key: ") + key;
    return false;
  }
  // Floating-point values fail here even when they are whole. For example, 3000000000 arrives as
  // unsigned and exceeds INT32_MAX, so it is rejected.
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      uint64_t v = it->get<uint64_t>();
      if (v <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        *out = static_cast<int32_t>(v);
        return true;
      }
    } else {
      int64_t v = it->get<int64_t>();
      if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
        *out = static_cast<int32_t>(v);
        return true;
      }
    }
  }
  *error = std::string("not a 32-bit integer: ") + key;
  return false;
}

template <class T>
bool ReadOptional(const json& j, const char* key, std::optional<T>* out, std::string* error) {
  auto it = j.find(key);
  // A missing key is accepted and leaves *out untouched.
  if (it == j.end()) return true;
  bool ok;
  if constexpr (std::is_same_v<T, bool>)
    ok = it->is_boolean();
  else if constexpr (std::is_same_v<T, std::string>)
    ok = it->is_string();
  else
    ok = it->is_number_unsigned() || (it->is_number_integer() && it->template get<int64_t>() >= 0);
  if (!ok) {
    *error = std::string("wrong type: ") + key;
    return false;
  }
  *out = it->template get<T>();
  return true;
}

}  // namespace

std::optional<IpcPacket> IpcPacket::FromJson(const json& j, std::string* error) {
  std::string local;
  // Errors go to a local string when the caller passes null.
  std::string* err = error ? error : &local;
  if (!j.is_object()) {
    *err = "not an object";
    return std::nullopt;
  }
  IpcPacket p;
  if (!ReadInt32(j, "from", &p.from, err) || !ReadInt32(j, "to", &p.to, err) ||
      !ReadInt32(j, "msg_id", &p.msg_id, err))
    return std::nullopt;
  auto d = j.find("data");
  if (d == j.end()) {
    *err = "missing key: data";
    return std::nullopt;
  }
  // data is required but may be any JSON type.
  p.data = *d;
  // Stops at the first bad optional field, and err names it.
  if (!ReadOptional(j, "uac", &p.uac, err) || !ReadOptional(j, "handle_self_ipc", &p.handle_self_ipc, err) ||
      !ReadOptional(j, "send_time_us", &p.send_time_us, err) || !ReadOptional(j, "unique_id", &p.unique_id, err) ||
      !ReadOptional(j, "from_process_id", &p.from_process_id, err) ||
      !ReadOptional(j, "to_process_id", &p.to_process_id, err) ||
      !ReadOptional(j, "response_channel", &p.response_channel, err))
    return std::nullopt;
  return p;
}

std::optional<IpcPacket> IpcPacket::Parse(std::string_view bytes, std::string* error) {
  std::string local;
  std::string* err = error ? error : &local;
  size_t nul = bytes.find('\0');
  if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  json j;
  try {
    // Parse errors throw, so they are caught and reported through err.
    j = json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception& e) {
    *err = e.what();
    return std::nullopt;
  }
  return FromJson(j, err);
}

// Returns true when the packet should be dropped. Target type is checked first, then target pid,
// then whether the packet came from this process.
bool Filtered(const IpcPacket& p, int32_t own_type, uint64_t own_pid, std::string* reason) {
  auto drop = [&](const char* why) {
    if (reason) *reason = why;
    return true;
  };
  if (p.to != own_type) return drop("Target client not matched.");
  // A packet with no to_process_id is dropped, while 0 matches any pid.
  if (!p.to_process_id || (*p.to_process_id != 0 && *p.to_process_id != own_pid)) return drop("Target pid not matched.");
  // A process's own packets are kept only when handle_self_ipc is present and true.
  if (p.from_process_id && *p.from_process_id == own_pid && !(p.handle_self_ipc && *p.handle_self_ipc))
    return drop("Skip self ipc message.");
  return false;
}

}  // namespace ipc
