/*
 * Encodes and decodes the service frames as tagged fields. The client path is:
 * EncodeRequestPackage writes the package around one event record; BuildRequestFrame gzips it,
 * encrypts it with the process key, wraps it with a header carrying the wrapped key, and frames it
 * with a length and a trailer. CheckResponse undoes the answer's layers in reverse order. The
 * service side mirrors this with DecodeRequestPayload, ReadRequestPackage and BuildResponseFrame.
 * Field tags written on one side must match the tags read on the other.
 */
#include "pylora/wire_format.h"

#include <charconv>
#include <chrono>

#include "base/text.h"

namespace pylora::wire {

// Example: "a=b\nc|d" becomes "a%3Db c%7Cd".
std::string EscapeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      // Characters after a zero byte are dropped.
      case '\0': return out;
      case '\n':
      case '\r': out.push_back(' '); break;
      case '&': out.append("%26"); break;
      case '+': out.append("%2B"); break;
      case '=': out.append("%3D"); break;
      case '|': out.append("%7C"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {
// Uses the record's "event_time" only when the whole string is a decimal integer. "123" gives 123;
// "12x" and "" give now_ms.
int64_t EventTimeOf(const StringMap& record, int64_t now_ms) {
  auto it = record.find("event_time");
  if (it == record.end()) return now_ms;
  int64_t v = 0;
  const std::string& s = it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return now_ms;
  return v;
}

// Returns false so callers can return its result directly.
bool SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}
}  // namespace

void WriteEventRecord(TaggedWriter& w, std::string_view event_code, const StringMap& record, uint8_t tag,
                      int64_t now_ms) {
  w.WriteStructBegin(tag);
  w.WriteString("", 0);
  w.WriteString("", 1);
  w.WriteString("", 2);
  w.WriteString(event_code, 3);
  w.WriteInt(0, 4);
  w.WriteHead(FieldType::kMap, 5);
  // The map is a count with tag 0, then each key with tag 0 and its value with tag 1. Values are
  // escaped; keys are written as they are.
  w.WriteInt(static_cast<int64_t>(record.size()), 0);
  for (const auto& [k, v] : record) {
    w.WriteString(k, 0);
    w.WriteString(EscapeValue(v), 1);
  }
  w.WriteByteList("", 6);
  // ReadRequestPackage reads this field back as event_time_ms.
  w.WriteInt(EventTimeOf(record, now_ms), 7);
  w.WriteInt(1, 8);
  w.WriteInt(1, 9);
  w.WriteString("", 10);
  w.WriteStructEnd();
}

std::string EncodeRequestPackage(std::string_view app_key, std::string_view event_code, const StringMap& record,
                                 int64_t now_ms) {
  TaggedWriter w;
  w.WriteInt(2, 0);
  w.WriteString(app_key, 1);
  w.WriteString("", 2);
  w.WriteString(kLogVersion, 3);
  // A list of one element with tag 4, whose element is the record written with tag 0.
  w.WriteListHead(1, 4);
  WriteEventRecord(w, event_code, record, 0, now_ms);
  w.WriteString("", 5);
  w.WriteStringMap({}, 6);
  w.WriteString("", 7);
  w.WriteString("", 8);
  w.WriteString("", 9);
  w.WriteString("win", 10);
  return w.Take();
}

std::optional<std::string> Frame(std::string_view payload) {
  // Example: a 10-byte payload gives total 14, so the prefix is 0x00 0x0E. The largest payload
  // accepted is 65531 bytes.
  size_t total = payload.size() + 4;
  if (total > kMaxFrame) return std::nullopt;
  std::string out;
  out.reserve(total);
  out.push_back(static_cast<char>((total >> 8) & 0xFF));
  out.push_back(static_cast<char>(total & 0xFF));
  out.append(payload);
  out.append("\r\n");
  return out;
}

std::optional<std::string_view> Unframe(std::string_view frame) {
  if (frame.size() < 4) return std::nullopt;
  size_t total = (static_cast<size_t>(static_cast<uint8_t>(frame[0])) << 8) | static_cast<uint8_t>(frame[1]);
  // The prefix must equal the whole frame length, so trailing bytes after a frame make it invalid.
  if (total != frame.size() || frame.substr(frame.size() - 2) != "\r\n") return std::nullopt;
  return frame.substr(2, frame.size() - 4);
}

std::optional<std::string> BuildRequestFrame(std::string_view app_key, std::string_view event_code,
                                             const StringMap& record, const TransportKeys& keys) {
  int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string package = EncodeRequestPackage(app_key, event_code, record, now_ms);
  // Compression happens before encryption; the service decrypts, then inflates.
  auto zipped = Gzip(package);
  if (!zipped) return std::nullopt;
  auto body = AesEncrypt(*zipped, keys.process_key);
  if (!body) return std::nullopt;
  TaggedWriter w;
  w.WriteStringMap({{"sdk_platform", "2"},
                    {"encr_type", "rsapost"},
                    {"version", "v2"},
                    {"cmd", "request_v2"},
                    {"pyl_key", keys.wrapped_key},
                    {"wup_version", "3.0"},
                    {"TYPE_COMPRESS", "2"}},
                   0);
  w.WriteByteList(*body, 1);
  // Returns nullopt when the result would exceed kMaxFrame.
  return Frame(w.data());
}

std::string_view VerdictName(Verdict v) {
  switch (v) {
    case Verdict::kSuccess: return "Request_Succeed";
    case Verdict::kFailure: return "Request_Failed";
    case Verdict::kEmptyAsSuccess: return "Reponse_Empty_As_Success";
    case Verdict::kParseFailedAsSuccess: return "Reponse_Parse_Failed_As_Success";
  }
  return "";
}

Verdict CheckResponse(std::string_view response, std::string_view process_key, std::string* error) {
  // An empty answer counts as success.
  if (response.empty()) return Verdict::kEmptyAsSuccess;
  auto parse_failed = [&](std::string why) {
    SetError(error, std::move(why));
    return Verdict::kParseFailedAsSuccess;
  };
  if (response.size() < 4) return parse_failed("response too short");
  // Takes the payload between the 2-byte length and the 2-byte trailer by position.
  TaggedReader outer(response.substr(2, response.size() - 4));
  // Fields 0 and 1 are read only to move past them; only the body is checked.
  outer.ReadInt(0, true, FieldType::kInt32);
  outer.ReadStringMap(1, true);
  auto body = outer.ReadByteList(2, true);
  if (!body) return parse_failed(outer.error());
  auto plain = AesDecrypt(*body, process_key);
  if (!plain) return parse_failed("decrypt failed");
  auto unzipped = Gunzip(*plain);
  if (!unzipped) return parse_failed("gunzip failed");
  TaggedReader data(*unzipped);
  std::string first;
  // Only the entry under the map's first key is read.
  auto map = data.ReadBytesMap(0, true, &first);
  if (!map || map->empty()) return parse_failed(map ? "empty data map" : data.error());
  TaggedReader rsp((*map)[first]);
  auto result = rsp.ReadInt(0, true, FieldType::kInt32);
  rsp.ReadString(1, true);
  rsp.ReadInt(2, false);
  rsp.ReadString(3, true);
  if (!result || !rsp.ok()) return parse_failed(rsp.error());
  // -1 is the only failing result; any other number is success.
  return *result == -1 ? Verdict::kFailure : Verdict::kSuccess;
}

// ---- service side ---------------------------------------------------------------------

bool ReadRequestPackage(std::string_view bytes, DecodedRequest* out, std::string* error) {
  TaggedReader r(bytes);
  // Only tags 0, 1 and 4 of the package are read.
  r.ReadInt(0, true, FieldType::kInt32);
  auto app_key = r.ReadString(1, true);
  auto count = r.ReadListHead(4, true);
  if (!app_key || !count) return SetError(error, r.error());
  out->app_key = *app_key;
  for (int64_t i = 0; i < *count; ++i) {
    if (!r.ReadStructBegin(0, true)) return SetError(error, r.error());
    DecodedEvent ev;
    auto code = r.ReadString(3, true);
    auto map = r.ReadStringMap(5, false);
    auto time = r.ReadInt(7, false);
    // Each record is read from tags 3, 5 and 7, and SkipToStructEnd passes over its other fields.
    if (!code || !r.ok() || !r.SkipToStructEnd()) return SetError(error, r.error().empty() ? "bad record" : r.error());
    ev.event_code = std::move(*code);
    if (map) ev.record = std::move(*map);
    // A record without tag 7 gets 0.
    ev.event_time_ms = time.value_or(0);
    out->events.push_back(std::move(ev));
  }
  return true;
}

std::optional<DecodedRequest> DecodeRequestPayload(std::string_view payload, std::string_view private_key_pem,
                                                   std::string* error) {
  TaggedReader r(payload);
  auto header = r.ReadStringMap(0, true);
  auto body = r.ReadByteList(1, true);
  if (!header || !body) {
    SetError(error, r.error());
    return std::nullopt;
  }
  DecodedRequest req;
  req.header = std::move(*header);
  auto wrapped = req.header.find("pyl_key");
  if (wrapped == req.header.end()) {
    SetError(error, "no pyl_key in the header");
    return std::nullopt;
  }
  auto raw = base::Base64Decode(wrapped->second);
  auto key = raw ? RsaDecrypt(*raw, private_key_pem) : std::nullopt;
  // The unwrapped key must be exactly 16 bytes; anything else is rejected before decryption.
  if (!key || key->size() != 16) {
    SetError(error, "cannot unwrap the transport key");
    return std::nullopt;
  }
  req.process_key = std::move(*key);
  auto plain = AesDecrypt(*body, req.process_key);
  auto unzipped = plain ? Gunzip(*plain) : std::nullopt;
  if (!unzipped) {
    SetError(error, "cannot decrypt or inflate the body");
    return std::nullopt;
  }
  if (!ReadRequestPackage(*unzipped, &req, error)) return std::nullopt;
  return req;
}

// Builds the layers CheckResponse reads: the result in field 0 of an inner record stored under
// "rsp", then gzip, AES with the request's process key, and an outer package with the body in tag
// 2.
std::optional<std::string> BuildResponseFrame(int32_t result, std::string_view process_key, int64_t now_ms) {
  TaggedWriter rsp;
  rsp.WriteInt(result, 0);
  rsp.WriteString("", 1);
  rsp.WriteInt(now_ms, 2);
  rsp.WriteString("", 3);
  TaggedWriter data;
  data.WriteBytesMap({{"rsp", rsp.data()}}, 0);
  auto zipped = Gzip(data.data());
  auto body = zipped ? AesEncrypt(*zipped, process_key) : std::nullopt;
  if (!body) return std::nullopt;
  TaggedWriter w;
  w.WriteInt(0, 0);
  w.WriteStringMap({}, 1);
  w.WriteByteList(*body, 2);
  return Frame(w.data());
}

}  // namespace pylora::wire
