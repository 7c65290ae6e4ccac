/*
 * Writes an IndexData as the magic followed by compact JSON, and reads it back. ParseIndex pulls
 * each field through Member, Integer and Text, which throw FormatError; it catches that and the
 * JSON library's exceptions into IndexParse.error. A bad running_digest is caught on its own and
 * only fills digest_error. SliceLayoutIsSound then judges whether the parsed slices can describe a
 * resumable file.
 */
#include "segdl/index_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace segdl {
namespace {

using nlohmann::json;

// Thrown only by the helpers below and caught only inside ParseIndex, so it never leaves this
// file.
struct FormatError {
  std::string what;
};

const json& Member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw FormatError{std::string("missing key ") + key};
  return *it;
}

// Accepts signed, unsigned and floating JSON numbers alike: 5.0 gives 5, while 5.5, 1e19 and a
// string all throw.
int64_t Integer(const json& obj, const char* key) {
  const json& v = Member(obj, key);
  // nlohmann reports unsigned values as integers too, so they are excluded here and range-checked
  // below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) throw FormatError{std::string("too large: ") + key};
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 2^63 is the first double outside int64_t.
    if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      throw FormatError{std::string("not an integer: ") + key};
    return static_cast<int64_t>(d);
  }
  throw FormatError{std::string("not a number: ") + key};
}

std::string Text(const json& obj, const char* key) {
  const json& v = Member(obj, key);
  if (!v.is_string()) throw FormatError{std::string("not a string: ") + key};
  return v.get<std::string>();
}

}  // namespace

std::string SerializeIndex(const IndexData& data) {
  json slices = json::array();
  for (const IndexSlice& s : data.slices) {
    slices.push_back({{"begin", s.begin}, {"capacity", s.capacity}, {"end", s.end}, {"index", s.index}});
  }
  json doc = {{"content_md5", data.content_md5},
              {"file_size", data.file_size},
              {"redirect_url", data.redirect_url},
              {"slices", std::move(slices)},
              {"target_tmp_file_path", data.target_tmp_file_path},
              {"update_time", data.update_time},
              {"url", data.url}};
  // The key is written only when a digest exists, so its absence reads back as none.
  if (data.running_digest) {
    const IndexDigest& g = *data.running_digest;
    doc["running_digest"] = {{"kind", g.kind}, {"offset", g.offset}, {"state", g.state}};
  }
  // The magic comes first and the JSON follows with no indentation or line breaks.
  std::string out(kIndexMagic);
  // Texts that are not valid UTF-8 are written with replacement characters rather than
  // making the index unwritable.
  out += doc.dump(-1, ' ', false, json::error_handler_t::replace);
  return out;
}

IndexParse ParseIndex(std::string_view bytes) {
  IndexParse r;
  if (bytes.size() < kIndexMagic.size() || bytes.substr(0, kIndexMagic.size()) != kIndexMagic) {
    r.error = "bad magic";
    return r;
  }
  try {
    // Malformed JSON throws the library's parse_error, which the std::exception handler below
    // turns into r.error.
    json doc = json::parse(bytes.substr(kIndexMagic.size()));
    if (!doc.is_object()) throw FormatError{"not an object"};
    IndexData& d = r.data;
    d.content_md5 = Text(doc, "content_md5");
    d.file_size = Integer(doc, "file_size");
    d.redirect_url = Text(doc, "redirect_url");
    d.target_tmp_file_path = Text(doc, "target_tmp_file_path");
    d.update_time = Integer(doc, "update_time");
    d.url = Text(doc, "url");
    const json& slices = Member(doc, "slices");
    if (!slices.is_array()) throw FormatError{"slices is not an array"};
    for (const json& s : slices) {
      if (!s.is_object()) throw FormatError{"slice is not an object"};
      IndexSlice slice;
      int64_t index = Integer(s, "index");
      // Checked as int64 first so an out-of-range value is rejected instead of being truncated by
      // the narrowing cast.
      if (index < std::numeric_limits<int32_t>::min() || index > std::numeric_limits<int32_t>::max())
        throw FormatError{"slice index out of range"};
      slice.index = static_cast<int32_t>(index);
      slice.begin = Integer(s, "begin");
      slice.end = Integer(s, "end");
      slice.capacity = Integer(s, "capacity");
      d.slices.push_back(slice);
    }
    // The inner try keeps a faulty digest from failing the whole index: a negative offset sets
    // digest_error, leaves running_digest empty, and ok still becomes true.
    if (auto it = doc.find("running_digest"); it != doc.end()) {
      try {
        if (!it->is_object()) throw FormatError{"running_digest is not an object"};
        IndexDigest g;
        g.kind = Text(*it, "kind");
        g.offset = Integer(*it, "offset");
        g.state = Text(*it, "state");
        if (g.offset < 0) throw FormatError{"negative running_digest offset"};
        d.running_digest = std::move(g);
      } catch (const FormatError& e) {
        r.digest_error = e.what;
      }
    }
    // Reached only when every required key parsed, so ok and error are never both set.
    r.ok = true;
  } catch (const FormatError& e) {
    r.error = e.what;
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

bool SliceLayoutIsSound(const IndexData& data) {
  if (data.slices.empty()) return false;
  // An open-ended single slice fits a file of unknown size; when the size is known, the slice
  // cannot hold more than the file.
  if (data.slices.size() == 1 && data.slices[0].end == -1) {
    const IndexSlice& s = data.slices[0];
    return s.begin == 0 && s.capacity >= 0 && (data.file_size < 0 || s.capacity <= data.file_size);
  }
  // Closed slices can only tile a known, non-empty size.
  if (data.file_size <= 0) return false;
  std::vector<IndexSlice> sorted = data.slices;
  // Sorting a copy makes the stored order irrelevant and leaves data untouched.
  std::sort(sorted.begin(), sorted.end(), [](const IndexSlice& a, const IndexSlice& b) { return a.begin < b.begin; });
  int64_t next = 0;
  for (const IndexSlice& s : sorted) {
    // Example with file_size 100: [0,49],[50,99] walks next 0→50→100 and passes; [0,49],[60,99]
    // fails because 60 is not 50. An open end of -1 fails here because it is below begin.
    if (s.begin != next || s.end < s.begin || s.end >= data.file_size) return false;
    // capacity counts the bytes held, so [0,49] may hold at most 50.
    if (s.capacity < 0 || s.capacity > s.end - s.begin + 1) return false;
    next = s.end + 1;
  }
  // Also rejects slices that stop before the file's last byte.
  return next == data.file_size;
}

}  // namespace segdl
