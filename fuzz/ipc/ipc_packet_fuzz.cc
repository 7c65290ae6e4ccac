// Received packet text: parse, drop rules, the message records, and the wire form again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ipc/ipc_packet.h"
#include "ipc/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto p = ipc::IpcPacket::Parse(text, &error);
  if (!p) return 0;
  std::string reason;
  ipc::Filtered(*p, 10008, 1234, &reason);
  ipc::AppState::FromJson(p->data);
  ipc::InstallControl::FromJson(p->data);
  if (auto r = ipc::InstallStateReport::FromJson(p->data)) (void)r->ToJson();
  // What we parsed must serialise into a packet that parses again with the same header.
  auto again = ipc::IpcPacket::Parse(p->Serialize(), &error);
  if (!again || again->from != p->from || again->to != p->to || again->msg_id != p->msg_id ||
      again->to_process_id != p->to_process_id)
    __builtin_trap();
  return 0;
}
