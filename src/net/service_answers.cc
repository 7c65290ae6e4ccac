/*
 * Parses and writes the service JSON with nlohmann::json. The throwing helpers raise json
 * exceptions that name the key, and ClientUpdateInfoFromJson builds on them. The two Read
 * functions wrap everything in one try block that turns any exception into kParseError carrying
 * its what() text.
 */
#include "net/service_answers.h"

#include <limits>

namespace net {
namespace {

using nlohmann::json;

// 302 is the library's type-error id; the text names the key, the wanted kind and the JSON type
// found, e.g. key "size" must be an unsigned integer, not string.
[[noreturn]] void Mistyped(const char* key, const char* want, const json& v) {
  throw json::type_error::create(302, std::string("key \"") + key + "\" must be " + want + ", not " + v.type_name(),
                                 &v);
}


// nlohmann stores non-negative parsed integers as unsigned, so that branch checks only `hi`, while
// negatives arrive as signed and meet both bounds; 2^63 against INT64_MAX, or 1.5, throws.
int64_t Integer(const json& obj, const char* key, int64_t lo, int64_t hi) {
  const json& v = obj.at(key);
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(hi)) return static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= lo && i <= hi) return i;
  }
  Mistyped(key, "an integer in range", v);
}

// Any non-negative integer up to 2^64-1 passes; -1 or 3.0 throws.
uint64_t Unsigned(const json& obj, const char* key) {
  const json& v = obj.at(key);
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  Mistyped(key, "an unsigned integer", v);
}

data::Component ComponentFromJson(const json& j) {
  if (!j.is_object()) Mistyped("components[]", "an object", j);
  data::Component c;
  c.size = Unsigned(j, "size");
  // Narrowed only after the range check, so the cast keeps the value.
  c.type = static_cast<int32_t>(Integer(j, "type", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  c.name = AnswerString(j, "name", kMaxAnswerNameLength);
  c.url = AnswerString(j, "url", kMaxAnswerUrlLength);
  c.md5 = AnswerString(j, "md5", kMaxAnswerNameLength);
  c.version = AnswerString(j, "version", kMaxAnswerVersionLength);
  return c;
}

}  // namespace

// The reference points into `obj` and lives only as long as that JSON value, so callers copy it
// into their fields. Error 406 reports the actual length.
const std::string& AnswerString(const json& obj, const char* key, size_t max_length) {
  const json& v = obj.at(key);
  if (!v.is_string()) Mistyped(key, "a string", v);
  const std::string& text = v.get_ref<const std::string&>();
  if (text.size() > max_length) {
    throw json::out_of_range::create(
        406, std::string("key \"") + key + "\" is " + std::to_string(text.size()) + " bytes long, more than " +
                 std::to_string(max_length),
        &v);
  }
  return text;
}

data::ClientUpdateInfo ClientUpdateInfoFromJson(const json& j) {
  if (!j.is_object()) Mistyped("data", "an object", j);
  data::ClientUpdateInfo info;
  info.version = AnswerString(j, "version", kMaxAnswerVersionLength);
  // A present "exp_id" must still be a string within the version cap; an absent one leaves the
  // optional empty.
  if (j.contains("exp_id")) info.exp_id = AnswerString(j, "exp_id", kMaxAnswerVersionLength);
  const json& list = j.at("components");
  if (!list.is_array()) Mistyped("components", "an array", list);
  // One bad entry throws and rejects the whole record; an empty array passes here and is judged by
  // ReadUpdateAnswer.
  for (const json& c : list) info.components.push_back(ComponentFromJson(c));
  return info;
}

json ClientUpdateInfoToJson(const data::ClientUpdateInfo& info) {
  json comps = json::array();
  for (const auto& c : info.components) {
    comps.push_back(json{{"size", c.size}, {"type", c.type}, {"name", c.name},
                         {"url", c.url},   {"md5", c.md5},   {"version", c.version}});
  }
  json j{{"version", info.version}, {"components", std::move(comps)}};
  if (info.exp_id) j["exp_id"] = *info.exp_id;
  return j;
}

UpdateAnswer ReadUpdateAnswer(std::string_view body) {
  UpdateAnswer out;
  try {
    json j = json::parse(body);
    if (!j.is_object()) Mistyped("(answer)", "an object", j);
    const json& code = j.at("code");
    // A "code" that is not an integer, such as the string "0", gives kCodeNotZero rather than a
    // parse error; a missing "code" throws and is a parse error.
    if (!code.is_number_integer() || code.get<int64_t>() != 0) {
      out.status = UpdateAnswer::Status::kCodeNotZero;
      return out;
    }
    out.info = ClientUpdateInfoFromJson(j.at("data"));
    out.status = out.info.components.empty() ? UpdateAnswer::Status::kNoComponents : UpdateAnswer::Status::kOk;
  } catch (const std::exception& e) {
    // The reset drops fields filled before the throw, so a parse error never carries partial data.
    out = UpdateAnswer{};
    out.status = UpdateAnswer::Status::kParseError;
    out.error = e.what();
  }
  return out;
}

PolicyAnswer ReadPolicyAnswer(std::string_view body) {
  PolicyAnswer out;
  try {
    json j = json::parse(body);
    if (!j.is_object()) Mistyped("(answer)", "an object", j);
    // A missing or non-string "msg" throws and is a parse error; any other string, "success"
    // included, is kNotSuccess.
    if (AnswerString(j, "msg", kMaxAnswerNameLength) != "SUCCESS") {
      out.status = PolicyAnswer::Status::kNotSuccess;
      return out;
    }
    const json& d = j.at("data");
    if (!d.is_object()) Mistyped("data", "an object", d);
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    out.need_update = Integer(d, "need_update", kMin, kMax);
    out.policy_id = Integer(d, "policy_id", kMin, kMax);
    out.supply_id = Integer(d, "supply_id", kMin, kMax);
    out.download_url = AnswerString(d, "download_url", kMaxAnswerUrlLength);
    if (d.contains("size")) out.size = static_cast<uint64_t>(Integer(d, "size", 0, kMax));
    out.status = PolicyAnswer::Status::kOk;
  } catch (const std::exception& e) {
    out = PolicyAnswer{};
    out.status = PolicyAnswer::Status::kParseError;
    out.error = e.what();
  }
  return out;
}

}  // namespace net
