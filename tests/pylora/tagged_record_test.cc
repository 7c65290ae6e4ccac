#include "pylora/tagged_record.h"

#include <gtest/gtest.h>

#include <functional>

namespace {
using pylora::FieldType;
using pylora::TaggedReader;
using pylora::TaggedWriter;

std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(TaggedRecord, IntegersUseTheSmallestForm) {
  struct Case {
    int64_t value;
    uint8_t tag;
    std::string hex;
  } cases[] = {
      {0, 4, "4C"},                      // zero type, no body
      {1, 8, "8001"},                    // int8
      {-128, 1, "1080"},
      {127, 0, "007F"},
      {128, 0, "010080"},                // int16
      {-129, 2, "21FF7F"},
      {40000, 0, "0200009C40"},          // int32
      {int64_t{1} << 40, 7, "730000010000000000"},  // int64
      {5, 20, "F01405"},                 // tag 15 and above: 0xF0 | type, then the tag
  };
  for (const auto& c : cases) {
    TaggedWriter w;
    w.WriteInt(c.value, c.tag);
    EXPECT_EQ(Hex(w.data()), c.hex) << c.value;
    TaggedReader r(w.data());
    EXPECT_EQ(r.ReadInt(c.tag, true), c.value) << r.error();
  }
}

TEST(TaggedRecord, StringsOf256BytesOrMoreAreLong) {
  TaggedWriter w;
  w.WriteString(std::string(255, 'a'), 1);
  w.WriteString(std::string(256, 'b'), 2);
  const std::string& d = w.data();
  EXPECT_EQ(Hex(d.substr(0, 2)), "16FF");                     // short: 1-byte length
  EXPECT_EQ(Hex(d.substr(257, 5)), "2700000100");             // long: 4-byte length
  TaggedReader r(d);
  EXPECT_EQ(r.ReadString(1, true), std::string(255, 'a'));
  EXPECT_EQ(r.ReadString(2, true), std::string(256, 'b'));
  EXPECT_TRUE(r.ok());
}

TEST(TaggedRecord, ReaderSkipsUnaskedFieldsAndAcceptsNarrowerIntegers) {
  TaggedWriter w;
  w.WriteString("skip me", 0);
  w.WriteStringMap({{"k", "v"}}, 1);
  w.WriteByteList(std::string_view("raw\0bytes", 9), 2);
  w.WriteInt(300, 3);  // int16 read as an int32 field
  w.WriteInt(0, 4);    // zero read as an int32 field
  TaggedReader r(w.data());
  EXPECT_EQ(r.ReadInt(3, true, FieldType::kInt32), 300);
  EXPECT_EQ(r.ReadInt(4, true, FieldType::kInt32), 0);
  EXPECT_FALSE(r.ReadString(9, false));  // optional and missing: no error
  EXPECT_TRUE(r.ok());

  TaggedReader again(w.data());
  EXPECT_EQ(again.ReadStringMap(1, true), (pylora::StringMap{{"k", "v"}}));
  EXPECT_EQ(again.ReadByteList(2, true), std::string("raw\0bytes", 9));
}

TEST(TaggedRecord, DamagedInputIsReportedNotRead) {
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      // An int64 where an int32 is asked for.
      {std::string("\x03\x00\x00\x00\x00\x00\x00\x00\x01", 9), "read 'Int32' type mismatch, tag: 0, get type: 3."},
      // A short string that claims more bytes than there are.
      {std::string("\x06\x09" "abc", 5), "invalid string size, tag: 0, size: 9"},
      // Nothing at the required tag.
      {std::string("\x16\x01" "a", 3), "require field not exist, tag: 0"},
      // A field of unknown type on the way to the asked tag.
      {std::string("\x0E\x1C", 2), "skipField with invalid type, type value:14."},
      // Too few bytes for the int16 body.
      {std::string("\x01\x01", 2), "buffer overflow when peekBuf, over 1."},
  };
  for (const auto& c : cases) {
    TaggedReader r(c.bytes);
    if (c.error.find("skipField") != std::string::npos)
      EXPECT_FALSE(r.ReadInt(1, true));
    else if (c.error.find("string") != std::string::npos)
      EXPECT_FALSE(r.ReadString(0, true));
    else
      EXPECT_FALSE(r.ReadInt(0, true, FieldType::kInt32));
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(TaggedRecord, MapCountLargerThanTheInputIsRejected) {
  // A map at tag 0 that claims 1000 entries in a few bytes.
  std::string bytes("\x08\x01\x03\xE8", 4);
  TaggedReader r(bytes);
  EXPECT_FALSE(r.ReadStringMap(0, true));
  EXPECT_EQ(r.error(), "invalid map, tag: 0, size: 1000");
}

// The container readers: a bytes map gives back its entries and its first key; each reader
// refuses a field of another type, and a list count beyond the input, with the same texts.
TEST(TaggedRecord, ContainerReadersReadTheirTypeAndRefuseOthers) {
  TaggedWriter w;
  w.WriteBytesMap({{"b", std::string("\0\1", 2)}, {"a", "x"}}, 0);
  w.WriteListHead(2, 1);
  w.WriteInt(7, 0);
  w.WriteInt(8, 0);
  TaggedReader r(w.data());
  std::string first;
  EXPECT_EQ(r.ReadBytesMap(0, true, &first), (pylora::StringMap{{"a", "x"}, {"b", std::string("\0\1", 2)}}));
  EXPECT_EQ(first, "a");  // the map is written in key order
  EXPECT_EQ(r.ReadListHead(1, true), 2);
  EXPECT_TRUE(r.ok()) << r.error();

  struct Case {
    const char* what;
    std::function<bool(TaggedReader&)> read;
    std::string error;
  } cases[] = {
      {"string map from a list", [](TaggedReader& t) { return t.ReadStringMap(1, true).has_value(); },
       "read 'map' type mismatch, tag: 1, get type: 9."},
      {"bytes map from a list", [](TaggedReader& t) { return t.ReadBytesMap(1, true).has_value(); },
       "read 'map' type mismatch, tag: 1, get type: 9."},
      {"list from a map", [](TaggedReader& t) { return t.ReadListHead(0, true).has_value(); },
       "read 'list' type mismatch, tag: 0, get type: 8."},
      {"byte list from a map", [](TaggedReader& t) { return t.ReadByteList(0, true).has_value(); },
       "read 'SimpleList' type mismatch, tag: 0, get type: 8."},
      {"struct from a map", [](TaggedReader& t) { return t.ReadStructBegin(0, true); },
       "read 'struct' type mismatch, tag: 0, get type: 8."},
      {"a missing map", [](TaggedReader& t) { return t.ReadBytesMap(5, true).has_value(); },
       "require field not exist, tag: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TaggedReader t(w.data());
    EXPECT_FALSE(c.read(t));
    EXPECT_EQ(t.error(), c.error);
  }
  TaggedReader optional(w.data());
  EXPECT_FALSE(optional.ReadBytesMap(5, false));
  EXPECT_TRUE(optional.ok());

  std::string long_list("\x09\x01\x03\xE8", 4);  // a list at tag 0 that claims 1000 elements
  TaggedReader l(long_list);
  EXPECT_FALSE(l.ReadListHead(0, true));
  EXPECT_EQ(l.error(), "invalid list, tag: 0, size: 1000");
}

}  // namespace
