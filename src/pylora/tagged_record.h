// The analytics service's tagged record layout: every field is a head (type and tag) and a
// body, numbers big-endian, integers in their smallest form. TaggedWriter appends fields to
// a byte string; TaggedReader reads them back, skipping fields it is not asked for, and
// stops at the first damage with an error text. Values, not shared: one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pylora {

enum class FieldType : uint8_t {
  kInt8 = 0,
  kInt16 = 1,
  kInt32 = 2,
  kInt64 = 3,
  kShortString = 6,
  kLongString = 7,
  kMap = 8,
  kList = 9,
  kStructBegin = 10,
  kStructEnd = 11,
  kZero = 12,
  kByteList = 13,
};

using StringMap = std::map<std::string, std::string>;

class TaggedWriter {
 public:
  void WriteHead(FieldType type, uint8_t tag);
  // 0 as the zero type, then int8, int16, int32, int64, whichever holds the value.
  void WriteInt(int64_t value, uint8_t tag);
  // Short string below 256 bytes, long string otherwise.
  void WriteString(std::string_view value, uint8_t tag);
  void WriteStringMap(const StringMap& map, uint8_t tag);
  void WriteByteList(std::string_view bytes, uint8_t tag);
  // A map of string keys to byte-list values.
  void WriteBytesMap(const StringMap& map, uint8_t tag);
  void WriteListHead(int64_t count, uint8_t tag);
  void WriteStructBegin(uint8_t tag) { WriteHead(FieldType::kStructBegin, tag); }
  void WriteStructEnd() { WriteHead(FieldType::kStructEnd, 0); }

  const std::string& data() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  using ValueWriter = void (TaggedWriter::*)(std::string_view value, uint8_t tag);
  // A map of string keys (tag 0) to values written by `write_value` (tag 1).
  void WriteMap(const StringMap& map, uint8_t tag, ValueWriter write_value);

  std::string out_;
};

class TaggedReader {
 public:
  explicit TaggedReader(std::string_view buffer) : buf_(buffer) {}

  // Each Read moves forward to the field with `tag` (skipping lower tags). A missing field
  // is an error only when `required`; then nullopt and error() says why. A missing optional
  // field gives nullopt with no error.
  std::optional<int64_t> ReadInt(uint8_t tag, bool required, FieldType widest = FieldType::kInt64);
  std::optional<std::string> ReadString(uint8_t tag, bool required);
  std::optional<StringMap> ReadStringMap(uint8_t tag, bool required);
  std::optional<std::string> ReadByteList(uint8_t tag, bool required);
  // A map of string keys to byte-list values (first entry order kept by the caller's map).
  std::optional<StringMap> ReadBytesMap(uint8_t tag, bool required, std::string* first_key = nullptr);
  // Count of a list field; the elements follow with tag 0.
  std::optional<int64_t> ReadListHead(uint8_t tag, bool required);
  // A struct-begin head with `tag`.
  bool ReadStructBegin(uint8_t tag, bool required);
  // Skips the remaining fields of the current struct and its end marker.
  bool SkipToStructEnd();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  size_t position() const { return pos_; }
  bool at_end() const { return pos_ >= buf_.size(); }

 private:
  struct Head {
    uint8_t type = 0;
    uint8_t tag = 0;
    size_t size = 0;  // bytes of the head itself
  };
  bool PeekHead(Head* h);
  bool ReadHead(Head* h);
  // Moves to the field with `tag`; false when it is not there (no error set).
  bool SkipToTag(uint8_t tag);
  bool SkipField(uint8_t type, int depth);
  bool Take(size_t n, std::string_view* out);
  bool Fail(std::string message);
  // Moves to the field with `tag` and reads its head; false when it is missing (an error only
  // when `required`) or the buffer ends.
  bool ReadFieldHead(uint8_t tag, bool required, Head* h);
  // ReadFieldHead, and the field must be of `type` ("read '<name>' type mismatch" otherwise).
  bool ReadFieldHeadOf(uint8_t tag, bool required, FieldType type, const char* name);
  // The entry count of a map or list, refused ("invalid <name>") when negative or when
  // `fields_per_entry` fields a count could not fit in the bytes left.
  std::optional<int64_t> ReadCount(uint8_t tag, const char* name, uint64_t fields_per_entry);
  using ValueReader = std::optional<std::string> (TaggedReader::*)(uint8_t tag, bool required);
  // A map of string keys to values read by `read_value` (tag 1 after each key's tag 0).
  std::optional<StringMap> ReadMap(uint8_t tag, bool required, ValueReader read_value, std::string* first_key);
  std::optional<int64_t> ReadIntBody(uint8_t type, uint8_t tag, FieldType widest, const char* name);
  std::optional<std::string> ReadStringBody(uint8_t type, uint8_t tag);

  std::string_view buf_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace pylora
