// The analytics service's frames: one event in an event.EventRecord inside a
// common.RequestPackage, gzip, AES, the common.SocketRequestPackage with the wrapped key in
// its header, and the length-prefixed frame; the answer's common.SocketResponsePackage and
// common.ResponsePackage. Both sides live here: the client builds requests and checks
// answers, the service stand-in decodes requests and builds answers.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pylora/tagged_record.h"
#include "pylora/transport_crypto.h"

namespace pylora::wire {

inline constexpr std::string_view kLogVersion = "1.1.2.3";
inline constexpr size_t kMaxFrame = 65535;

// Line feed and carriage return → blank; & + = | → %26 %2B %3D %7C; cut at the first zero.
std::string EscapeValue(std::string_view value);

// Fields of one event.EventRecord written as a struct (begin, fields, end) with `tag`.
void WriteEventRecord(TaggedWriter& w, std::string_view event_code, const StringMap& record, uint8_t tag,
                      int64_t now_ms);
// The fields of common.RequestPackage around one event.
std::string EncodeRequestPackage(std::string_view app_key, std::string_view event_code, const StringMap& record,
                                 int64_t now_ms);
// 2-byte big-endian length (payload + 4), payload, "\r\n". nullopt when too long.
std::optional<std::string> Frame(std::string_view payload);
// payload of a frame; nullopt when the length or the trailer is wrong.
std::optional<std::string_view> Unframe(std::string_view frame);

// The whole request frame of one event. nullopt on any failure (also a frame too long).
std::optional<std::string> BuildRequestFrame(std::string_view app_key, std::string_view event_code,
                                             const StringMap& record, const TransportKeys& keys);

enum class Verdict {
  kSuccess,                 // result other than -1
  kFailure,                 // result -1
  kEmptyAsSuccess,          // no bytes came back
  kParseFailedAsSuccess,    // the answer could not be read
};
inline bool Succeeded(Verdict v) { return v != Verdict::kFailure; }
std::string_view VerdictName(Verdict v);
// Reads the service's answer with the process key.
Verdict CheckResponse(std::string_view response, std::string_view process_key, std::string* error = nullptr);

// ---- service side ---------------------------------------------------------------------

struct DecodedEvent {
  std::string event_code;
  StringMap record;
  int64_t event_time_ms = 0;
};
struct DecodedRequest {
  StringMap header;
  std::string process_key;  // unwrapped from "pyl_key"
  std::string app_key;
  std::vector<DecodedEvent> events;
};
// Decodes a request frame's payload with the service's private key. nullopt and `error` on
// damaged input.
std::optional<DecodedRequest> DecodeRequestPayload(std::string_view payload, std::string_view private_key_pem,
                                                   std::string* error);
// Reads the events of a common.RequestPackage (after decryption and gunzip).
bool ReadRequestPackage(std::string_view bytes, DecodedRequest* out, std::string* error);
// The answer frame carrying a common.ResponsePackage with `result`, encrypted with `process_key`.
std::optional<std::string> BuildResponseFrame(int32_t result, std::string_view process_key, int64_t now_ms);

}  // namespace pylora::wire
