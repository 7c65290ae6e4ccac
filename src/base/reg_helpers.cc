/*
 * Reads and writes product registry values through platform::reg. Each read checks type and size
 * first and turns any failure into the caller's fallback. A write that finds its key missing
 * creates the key and writes once more. A tree delete tries a plain key delete before the
 * recursive one.
 */
#include "base/reg_helpers.h"

namespace base::reg {
using platform::RegValue;
namespace preg = platform::reg;

std::string ReadString(Hive hive, std::string_view key, std::string_view name, std::string_view fallback) {
  auto v = preg::GetValue(hive, key, name);
  if (!v || (v->type != platform::kRegSz && v->type != platform::kRegExpandSz)) return std::string(fallback);
  const auto& d = v->data;
  // The data must be whole UTF-16 units with a zero last unit, so an odd size such as 5 bytes, or
  // a last unit that is not zero, gives the fallback, as does AsString failing.
  if (d.size() < 2 || d.size() % 2 != 0 || d[d.size() - 1] != 0 || d[d.size() - 2] != 0) return std::string(fallback);
  return v->AsString().value_or(std::string(fallback));
}

int64_t ReadNumber(Hive hive, std::string_view key, std::string_view name, int64_t fallback) {
  auto v = preg::GetValue(hive, key, name);
  // Only an exact 8-byte QWORD is read, and its unsigned bits are cast back, so a value with all
  // bits set reads as -1.
  if (!v || v->type != platform::kRegQword || v->data.size() != 8) return fallback;
  return static_cast<int64_t>(*v->AsNumber());
}

bool ValueExists(Hive hive, std::string_view key, std::string_view name) {
  return preg::GetValue(hive, key, name).has_value();
}

namespace {
// The write is tried first; the key is created and the write repeated only when the store answered
// not-found, while success and every other status return at once.
Status Write(Hive hive, std::string_view key, std::string_view name, const RegValue& v) {
  Status s = preg::SetValue(hive, key, name, v);
  // Only a missing key is worth creating; a hive that cannot be written stays that way.
  if (!s.not_found()) return s;
  if (s = preg::CreateKey(hive, key); !s.ok()) return s;
  return preg::SetValue(hive, key, name, v);
}
}  // namespace

Status WriteString(Hive hive, std::string_view key, std::string_view name, std::string_view text) {
  if (name.empty() && text.empty()) return Status::Ok();
  return Write(hive, key, name, RegValue::String(text));
}

Status WriteNumber(Hive hive, std::string_view key, std::string_view name, int64_t value) {
  // A negative value is stored as its two's-complement bit pattern, which ReadNumber casts back to
  // the same number.
  return Write(hive, key, name, RegValue::Qword(static_cast<uint64_t>(value)));
}

Status DeleteValue(Hive hive, std::string_view key, std::string_view name) { return preg::DeleteValue(hive, key, name); }

Status DeleteTree(Hive hive, std::string_view key) {
  // Only kRefused leads to the recursive delete; kNotFound, success and every other status come
  // straight from the first attempt.
  Status s = preg::DeleteKey(hive, key);
  // A key with sub-keys goes depth-first with everything below it.
  if (s.code != Status::Code::kRefused) return s;
  return preg::DeleteTree(hive, key);
}

}  // namespace base::reg
