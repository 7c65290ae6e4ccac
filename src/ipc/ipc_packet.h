// The packet that processes of the product exchange, and its JSON form. On the wire a packet
// is compact JSON (keys in ascending order, non-ASCII kept as UTF-8) followed by one NUL.
// Received text is outside input: Parse checks every field it reads. A packet is a plain
// value; share it across threads only read-only.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ipc {

struct IpcPacket {
  int32_t from = 0;    // process type of the sender
  int32_t to = 0;      // process type of the receiver
  int32_t msg_id = 0;
  nlohmann::json data;
  std::optional<bool> uac;              // the sender runs elevated
  std::optional<bool> handle_self_ipc;  // deliver even to the sending process itself
  std::optional<uint64_t> send_time_us; // microseconds since 1970-01-01 UTC
  std::optional<std::string> unique_id;
  std::optional<uint64_t> from_process_id;
  std::optional<uint64_t> to_process_id;  // 0: any process of the type
  std::optional<std::string> response_channel;  // set on queries only

  // A packet as a sender builds it: uac from elevation, the given handle_self_ipc, the
  // current time, a new unique id, this process's id, and to_process_id 0.
  static std::shared_ptr<IpcPacket> Create(int32_t from, int32_t to, int32_t msg_id, nlohmann::json data,
                                           bool handle_self_ipc);

  nlohmann::json ToJson() const;
  // Compact JSON followed by a NUL byte. Invalid UTF-8 in strings is replaced, never thrown.
  std::string Serialize() const;

  // Reads a packet from JSON; "from", "to", "msg_id" (32-bit integers) and "data" are
  // required, the other keys are checked when present. nullopt with *error on a bad packet.
  static std::optional<IpcPacket> FromJson(const nlohmann::json& j, std::string* error);
  // Parses the message bytes up to the first NUL.
  static std::optional<IpcPacket> Parse(std::string_view bytes, std::string* error);
};

using IpcPacketPtr = std::shared_ptr<IpcPacket>;

// The drop rules of a received packet for a receiver of `own_type` in process `own_pid`, in
// order: "Target client not matched.", "Target pid not matched." (no to_process_id, or one
// that is neither 0 nor own_pid), "Skip self ipc message." (from own_pid without
// handle_self_ipc). True (with *reason) when the packet must be dropped.
bool Filtered(const IpcPacket& packet, int32_t own_type, uint64_t own_pid, std::string* reason);

// Microseconds since 1970-01-01 UTC.
uint64_t NowMicros();

// Compact JSON text of any value, never throwing on invalid UTF-8.
std::string CompactJson(const nlohmann::json& j);

}  // namespace ipc
