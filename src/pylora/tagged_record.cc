/*
 * Encodes and decodes the tagged record layout. TaggedWriter appends each field as a head, then a
 * big-endian body. The head is one byte with the tag in the high nibble and the type in the low
 * nibble, or 0xF_ followed by a second tag byte for tags 15 and up. TaggedReader walks a borrowed
 * buffer with a single cursor, and each Read skips forward past lower-tagged fields to the tag it
 * wants, so fields must be read in ascending tag order. The first failure is stored in error_, and
 * after that every read returns false or nullopt without moving the cursor.
 */
#include "pylora/tagged_record.h"

#include <fmt/format.h>

namespace pylora {

namespace {
// Nesting limit for SkipField: a record whose maps, lists or structs nest deeper than this fails
// instead of recursing further, which bounds stack use on damaged input.
constexpr int kMaxDepth = 64;

// Appends the low `bytes` bytes of v, most significant first; a negative value cast to uint64_t
// keeps its two's complement, e.g. -2 with 2 bytes gives FF FE.
void PutBe(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Folds the bytes into an unsigned big-endian value with no sign extension; callers that need a
// signed result shift it themselves, as ReadIntBody does.
uint64_t GetBe(std::string_view s) {
  uint64_t v = 0;
  for (unsigned char c : s) v = (v << 8) | c;
  return v;
}
// Name used only in type-mismatch messages; any widest type other than the three listed reads as
// Int64.
const char* IntName(FieldType widest) {
  switch (widest) {
    case FieldType::kInt8: return "Int8";
    case FieldType::kInt16: return "Int16";
    case FieldType::kInt32: return "Int32";
    default: return "Int64";
  }
}
}  // namespace

// ---- writer ---------------------------------------------------------------------------

void TaggedWriter::WriteHead(FieldType type, uint8_t tag) {
  // Tags 0 to 14 fit in the high nibble; 15 is the escape meaning the real tag follows in a second
  // byte, e.g. tag 20 of type kMap gives F8 14.
  uint8_t t = static_cast<uint8_t>(type);
  if (tag < 15) {
    out_.push_back(static_cast<char>((tag << 4) | t));
  } else {
    out_.push_back(static_cast<char>(0xF0 | t));
    out_.push_back(static_cast<char>(tag));
  }
}

void TaggedWriter::WriteInt(int64_t v, uint8_t tag) {
  // Zero takes no body at all; otherwise the narrowest signed width that holds the value wins,
  // e.g. 200 does not fit int8 and is written as int16 00 C8, and -129 as int16 FF 7F.
  if (v == 0) {
    WriteHead(FieldType::kZero, tag);
  } else if (v >= -128 && v <= 127) {
    WriteHead(FieldType::kInt8, tag);
    PutBe(out_, static_cast<uint64_t>(v), 1);
  } else if (v >= -32768 && v <= 32767) {
    WriteHead(FieldType::kInt16, tag);
    PutBe(out_, static_cast<uint64_t>(v), 2);
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    WriteHead(FieldType::kInt32, tag);
    PutBe(out_, static_cast<uint64_t>(v), 4);
  } else {
    WriteHead(FieldType::kInt64, tag);
    PutBe(out_, static_cast<uint64_t>(v), 8);
  }
}

void TaggedWriter::WriteString(std::string_view value, uint8_t tag) {
  // The length prefix is one byte below 256 and four bytes otherwise, so a string of exactly 256
  // bytes already takes the long form.
  if (value.size() < 256) {
    WriteHead(FieldType::kShortString, tag);
    PutBe(out_, value.size(), 1);
  } else {
    WriteHead(FieldType::kLongString, tag);
    PutBe(out_, value.size(), 4);
  }
  out_.append(value);
}

// Layout is the map head, the entry count as a tag-0 integer, then each key as a tag-0 string and
// each value as a tag-1 field; entries come out in std::map order, sorted by key.
void TaggedWriter::WriteMap(const StringMap& map, uint8_t tag, ValueWriter write_value) {
  WriteHead(FieldType::kMap, tag);
  WriteInt(static_cast<int64_t>(map.size()), 0);
  for (const auto& [k, v] : map) {
    WriteString(k, 0);
    (this->*write_value)(v, 1);
  }
}

void TaggedWriter::WriteStringMap(const StringMap& map, uint8_t tag) { WriteMap(map, tag, &TaggedWriter::WriteString); }

// The element-type head (int8, tag 0) is what ReadByteList checks before the tag-0 length and the
// raw bytes.
void TaggedWriter::WriteByteList(std::string_view bytes, uint8_t tag) {
  WriteHead(FieldType::kByteList, tag);
  WriteHead(FieldType::kInt8, 0);
  WriteInt(static_cast<int64_t>(bytes.size()), 0);
  out_.append(bytes);
}

void TaggedWriter::WriteBytesMap(const StringMap& map, uint8_t tag) { WriteMap(map, tag, &TaggedWriter::WriteByteList); }

// Only the head and count are written; the caller appends the `count` elements itself, each with
// tag 0.
void TaggedWriter::WriteListHead(int64_t count, uint8_t tag) {
  WriteHead(FieldType::kList, tag);
  WriteInt(count, 0);
}

// ---- reader ---------------------------------------------------------------------------

bool TaggedReader::Fail(std::string message) {
  // Keeps only the first message, so error() names the earliest failure rather than a later
  // consequence; returning false lets callers write return Fail(...).
  if (error_.empty()) error_ = std::move(message);
  return false;
}

bool TaggedReader::Take(size_t n, std::string_view* out) {
  if (!ok()) return false;
  // Compared against the bytes left rather than pos_ + n, so a huge length from damaged data
  // cannot wrap around; on success `out` views the caller's buffer, which must outlive it.
  if (n > buf_.size() - pos_) {
    return Fail(fmt::format("buffer overflow when peekBuf, over {}.", n - (buf_.size() - pos_)));
  }
  if (out) *out = buf_.substr(pos_, n);
  pos_ += n;
  return true;
}

bool TaggedReader::PeekHead(Head* h) {
  if (!ok()) return false;
  if (pos_ >= buf_.size()) return Fail("buffer overflow when peekBuf, over 1.");
  // Low nibble is the type and high nibble the tag; the cursor does not move, so SkipToTag can
  // inspect a field and leave it in place.
  auto b = static_cast<uint8_t>(buf_[pos_]);
  h->type = b & 0x0F;
  h->tag = b >> 4;
  h->size = 1;
  if (h->tag == 15) {
    // An escaped tag needs its second byte; a buffer ending right after the 0xF_ byte fails here
    // instead of reading past the end.
    if (pos_ + 1 >= buf_.size()) return Fail("buffer overflow when peekBuf, over 1.");
    h->tag = static_cast<uint8_t>(buf_[pos_ + 1]);
    h->size = 2;
  }
  return true;
}

bool TaggedReader::ReadHead(Head* h) {
  if (!PeekHead(h)) return false;
  pos_ += h->size;
  return true;
}

// Assumes tags ascend within a struct: the loop stops at the first field whose tag is at or above
// the wanted one and matches only if equal, so asking for tag 3 when the next field is tag 5
// leaves the cursor on tag 5 for a later read.
bool TaggedReader::SkipToTag(uint8_t tag) {
  while (ok() && pos_ < buf_.size()) {
    Head h;
    if (!PeekHead(&h)) return false;
    // Stopping at the struct end marker keeps a missing field inside a nested struct from
    // consuming the enclosing struct's fields.
    if (h.type == static_cast<uint8_t>(FieldType::kStructEnd)) return false;
    if (tag <= h.tag) return tag == h.tag;
    pos_ += h.size;
    if (!SkipField(h.type, 0)) return false;
  }
  return false;
}

bool TaggedReader::SkipField(uint8_t type, int depth) {
  if (depth > kMaxDepth) return Fail(fmt::format("skipField with invalid type, type value:{}.", type));
  switch (static_cast<FieldType>(type)) {
    case FieldType::kInt8: return Take(1, nullptr);
    case FieldType::kInt16: return Take(2, nullptr);
    case FieldType::kInt32: return Take(4, nullptr);
    case FieldType::kInt64: return Take(8, nullptr);
    case FieldType::kShortString: {
      std::string_view len;
      if (!Take(1, &len)) return false;
      // Take refuses a length running past the buffer, so a damaged length fails instead of
      // skipping out of bounds.
      return Take(GetBe(len), nullptr);
    }
    case FieldType::kLongString: {
      std::string_view len;
      if (!Take(4, &len)) return false;
      return Take(GetBe(len), nullptr);
    }
    case FieldType::kMap:
    case FieldType::kList: {
      const bool is_map = type == static_cast<uint8_t>(FieldType::kMap);
      // The count follows as a tag-0 integer; since every field needs at least a one-byte head,
      // ReadCount refuses counts that could not fit, e.g. a map count of 10 needs at least 20
      // bytes left.
      auto count = ReadCount(0, is_map ? "map" : "list", is_map ? 2 : 1);
      if (!count) return false;
      // Each map entry is two fields, key and value, each with its own head.
      const int64_t fields = is_map ? *count * 2 : *count;
      for (int64_t i = 0; i < fields; ++i) {
        Head h;
        if (!ReadHead(&h) || !SkipField(h.type, depth + 1)) return false;
      }
      return true;
    }
    // Reads heads until the matching struct end, skipping every field between, including nested
    // structs.
    case FieldType::kStructBegin:
      for (;;) {
        Head h;
        if (!ReadHead(&h)) return false;
        if (h.type == static_cast<uint8_t>(FieldType::kStructEnd)) return true;
        if (!SkipField(h.type, depth + 1)) return false;
      }
    case FieldType::kStructEnd:
    case FieldType::kZero:
      return true;
    // Here the element-type head is read but not checked, unlike ReadByteList.
    case FieldType::kByteList: {
      Head h;
      if (!ReadHead(&h)) return false;
      auto len = ReadInt(0, true, FieldType::kInt32);
      if (!len) return false;
      if (*len < 0) return Fail(fmt::format("invalid string size, tag: 0, size: {}", *len));
      return Take(static_cast<size_t>(*len), nullptr);
    }
  }
  // Type values 4, 5, 14 and 15 have no case and end here.
  return Fail(fmt::format("skipField with invalid type, type value:{}.", type));
}

std::optional<int64_t> TaggedReader::ReadIntBody(uint8_t type, uint8_t tag, FieldType widest, const char* name) {
  // A zero-typed field has no body, so nothing is consumed.
  if (type == static_cast<uint8_t>(FieldType::kZero)) return 0;
  // An int8 body is taken whatever the widest type asked for; a wider one only up to it.
  const bool is_int = type <= static_cast<uint8_t>(FieldType::kInt64);
  // E.g. with widest kInt16, an int32 body (type 2) is refused while int8 and int16 bodies pass.
  if (!is_int || (type != static_cast<uint8_t>(FieldType::kInt8) && type > static_cast<uint8_t>(widest))) {
    Fail(fmt::format("read '{}' type mismatch, tag: {}, get type: {}.", name, tag, type));
    return std::nullopt;
  }
  // The type value is the log2 of the body width: kInt16 (1) reads 2 bytes, kInt64 (3) reads 8.
  const int bytes = 1 << type;  // kInt8..kInt64 are 0..3
  std::string_view body;
  if (!Take(static_cast<size_t>(bytes), &body)) return std::nullopt;
  const int unused_bits = 64 - 8 * bytes;
  // Moving the value to the top of 64 bits and shifting it back arithmetically sign-extends it,
  // e.g. body FF FE: unused_bits is 48, and 0xFFFE << 48 then >> 48 gives -2.
  return static_cast<int64_t>(GetBe(body) << unused_bits) >> unused_bits;  // sign-extended
}

bool TaggedReader::ReadFieldHead(uint8_t tag, bool required, Head* h) {
  if (!SkipToTag(tag)) {
    if (required) Fail(fmt::format("require field not exist, tag: {}", tag));
    return false;
  }
  return ReadHead(h);
}

bool TaggedReader::ReadFieldHeadOf(uint8_t tag, bool required, FieldType type, const char* name) {
  Head h;
  if (!ReadFieldHead(tag, required, &h)) return false;
  if (h.type != static_cast<uint8_t>(type))
    return Fail(fmt::format("read '{}' type mismatch, tag: {}, get type: {}.", name, tag, h.type));
  return true;
}

std::optional<int64_t> TaggedReader::ReadCount(uint8_t tag, const char* name, uint64_t fields_per_entry) {
  // The count is always read at tag 0; `tag` only goes into the error message, and widest kInt32
  // refuses an int64-typed count.
  auto count = ReadInt(0, true, FieldType::kInt32);
  if (!count) return std::nullopt;
  // The product is formed in uint64_t after the negative check, so even INT32_MAX times 2 cannot
  // overflow.
  if (*count < 0 || static_cast<uint64_t>(*count) * fields_per_entry > buf_.size() - pos_) {
    Fail(fmt::format("invalid {}, tag: {}, size: {}", name, tag, *count));
    return std::nullopt;
  }
  return count;
}

std::optional<int64_t> TaggedReader::ReadInt(uint8_t tag, bool required, FieldType widest) {
  Head h;
  if (!ReadFieldHead(tag, required, &h)) return std::nullopt;
  return ReadIntBody(h.type, tag, widest, IntName(widest));
}

std::optional<std::string> TaggedReader::ReadStringBody(uint8_t type, uint8_t tag) {
  std::string_view len;
  if (type == static_cast<uint8_t>(FieldType::kShortString)) {
    if (!Take(1, &len)) return std::nullopt;
  } else if (type == static_cast<uint8_t>(FieldType::kLongString)) {
    if (!Take(4, &len)) return std::nullopt;
  } else {
    Fail(fmt::format("read 'string' type mismatch, tag: {}, get type: {}.", tag, type));
    return std::nullopt;
  }
  uint64_t n = GetBe(len);
  // A four-byte length can exceed what is left; the check comes first so that the following Take
  // cannot fail.
  if (n > buf_.size() - pos_) {
    Fail(fmt::format("invalid string size, tag: {}, size: {}", tag, static_cast<int32_t>(n)));
    return std::nullopt;
  }
  std::string_view body;
  Take(n, &body);
  return std::string(body);
}

std::optional<std::string> TaggedReader::ReadString(uint8_t tag, bool required) {
  Head h;
  if (!ReadFieldHead(tag, required, &h)) return std::nullopt;
  return ReadStringBody(h.type, tag);
}

std::optional<StringMap> TaggedReader::ReadMap(uint8_t tag, bool required, ValueReader read_value,
                                               std::string* first_key) {
  if (!ReadFieldHeadOf(tag, required, FieldType::kMap, "map")) return std::nullopt;
  auto count = ReadCount(tag, "map", 2);
  if (!count) return std::nullopt;
  StringMap out;
  for (int64_t i = 0; i < *count; ++i) {
    // Keys are read at tag 0 and values at tag 1, matching WriteMap; because SkipToTag only moves
    // forward, a missing key or value fails the whole map.
    auto k = ReadString(0, true);
    if (!k) return std::nullopt;
    auto v = (this->*read_value)(1, true);
    if (!v) return std::nullopt;
    // Records the first key in buffer order, which the returned std::map loses once it sorts its
    // keys.
    if (i == 0 && first_key) *first_key = *k;
    // A duplicate key keeps the later value.
    out.insert_or_assign(std::move(*k), std::move(*v));
  }
  return out;
}

std::optional<StringMap> TaggedReader::ReadStringMap(uint8_t tag, bool required) {
  return ReadMap(tag, required, &TaggedReader::ReadString, nullptr);
}

std::optional<std::string> TaggedReader::ReadByteList(uint8_t tag, bool required) {
  if (!ReadFieldHeadOf(tag, required, FieldType::kByteList, "SimpleList")) return std::nullopt;
  Head elem;
  if (!ReadHead(&elem)) return std::nullopt;
  // A list of any other element type is refused rather than read as bytes.
  if (elem.type != static_cast<uint8_t>(FieldType::kInt8)) {
    Fail(fmt::format("read 'SimpleList' type mismatch, tag: {}, get type: {}.", tag, elem.type));
    return std::nullopt;
  }
  auto len = ReadInt(0, true, FieldType::kInt32);
  if (!len) return std::nullopt;
  if (*len < 0 || static_cast<uint64_t>(*len) > buf_.size() - pos_) {
    Fail(fmt::format("invalid string size, tag: {}, size: {}", tag, *len));
    return std::nullopt;
  }
  std::string_view body;
  Take(static_cast<size_t>(*len), &body);
  return std::string(body);
}

std::optional<StringMap> TaggedReader::ReadBytesMap(uint8_t tag, bool required, std::string* first_key) {
  return ReadMap(tag, required, &TaggedReader::ReadByteList, first_key);
}

std::optional<int64_t> TaggedReader::ReadListHead(uint8_t tag, bool required) {
  if (!ReadFieldHeadOf(tag, required, FieldType::kList, "list")) return std::nullopt;
  // Only the count is returned; the caller reads the elements, each at tag 0.
  return ReadCount(tag, "list", 1);
}

bool TaggedReader::ReadStructBegin(uint8_t tag, bool required) {
  return ReadFieldHeadOf(tag, required, FieldType::kStructBegin, "struct");
}

bool TaggedReader::SkipToStructEnd() {
  for (;;) {
    Head h;
    if (!ReadHead(&h)) return false;
    if (h.type == static_cast<uint8_t>(FieldType::kStructEnd)) return true;
    // Depth starts at 1 to count the struct being left, so kMaxDepth bounds nesting below it.
    if (!SkipField(h.type, 1)) return false;
  }
}

}  // namespace pylora
