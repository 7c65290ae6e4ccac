// Readers and writers of the maker's service documents: the update answer and its stored
// form, the policy answer of the self-update check. Readers accept any key order and never
// throw; a missing or mistyped key is a parse error whose text is returned for the log.
// Writers produce compact JSON with keys in ascending order. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/update_data.h"

namespace net {

// The longest text kept from any field of a service answer, by kind of field. A longer value
// makes the whole answer unusable (a parse error naming the field and its length), so no
// stored field, registry value or log line ever holds more.
inline constexpr size_t kMaxAnswerVersionLength = 64;   // versions, experiment ids, numbers as text
inline constexpr size_t kMaxAnswerNameLength = 256;     // names, hashes, package ids
inline constexpr size_t kMaxAnswerUrlLength = 4096;     // URLs

// The string at `key` of `obj`, of at most `max_length` bytes. Throws
// nlohmann::json::exception when the key is missing, not a string or too long.
const std::string& AnswerString(const nlohmann::json& obj, const char* key, size_t max_length);

// The "data" object of an update answer (also the stored form): "version" (string),
// optional "exp_id" (string), "components" (array) whose entries need every key with its
// type. Throws nlohmann::json::exception on a missing or mistyped key.
data::ClientUpdateInfo ClientUpdateInfoFromJson(const nlohmann::json& j);
// The stored form: "exp_id" only when present; components with all six keys.
nlohmann::json ClientUpdateInfoToJson(const data::ClientUpdateInfo& info);

struct UpdateAnswer {
  enum class Status { kOk, kCodeNotZero, kNoComponents, kParseError };
  Status status = Status::kParseError;
  data::ClientUpdateInfo info;
  std::string error;  // parser's text for kParseError
};
// The whole answer: "code" must be the integer 0 and "data" a valid record with at least
// one component.
UpdateAnswer ReadUpdateAnswer(std::string_view body);

struct PolicyAnswer {
  enum class Status { kOk, kNotSuccess, kParseError };
  Status status = Status::kParseError;
  int64_t need_update = 0;
  int64_t policy_id = 0;
  int64_t supply_id = 0;
  std::string download_url;
  std::optional<uint64_t> size;  // "size": the newer installer's length in bytes, when given
  std::string error;
};
// "msg" must be exactly "SUCCESS"; "data" needs "need_update", "policy_id", "supply_id"
// (integers) and "download_url" (string); "size", when present, must be a non-negative integer.
PolicyAnswer ReadPolicyAnswer(std::string_view body);

}  // namespace net
