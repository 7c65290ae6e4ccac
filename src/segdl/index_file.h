// The ".efdindex" file: the 29-byte magic "SEGDL:EASY-FILE-DOWNLOAD(2.0)" followed by one
// compact JSON object (keys in ascending order) that records the slices already on disk and,
// optionally, the running hash's state ("running_digest"); readers ignore keys they do not
// know, so files with and without it load either way.
// Pure functions over bytes; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace segdl {

inline constexpr std::string_view kIndexMagic = "SEGDL:EASY-FILE-DOWNLOAD(2.0)";

struct IndexSlice {
  int32_t index = 0;
  int64_t begin = 0;
  int64_t end = -1;  // inclusive; -1: open end
  int64_t capacity = 0;
};

// Where the running hash of the temporary file stood: the state after [0, offset).
struct IndexDigest {
  std::string kind;  // "md5", "crc32"
  int64_t offset = 0;
  std::string state;  // base::Hasher::SaveState
};

struct IndexData {
  std::string content_md5;
  int64_t file_size = -1;
  std::string redirect_url;
  std::optional<IndexDigest> running_digest;
  std::vector<IndexSlice> slices;
  std::string target_tmp_file_path;
  int64_t update_time = 0;  // seconds since 1970-01-01 UTC
  std::string url;
};

std::string SerializeIndex(const IndexData& data);

struct IndexParse {
  bool ok = false;
  std::string error;  // why parsing failed (the JSON library's message or a missing key)
  IndexData data;
  // Why a "running_digest" that is present was left out (the rest of the index still loads).
  std::string digest_error;
};
// Accepts any JSON number kind for the integers as long as the value is integral and fits.
IndexParse ParseIndex(std::string_view bytes);

// True when the slices tile [0, file_size) in order without gaps or overlaps (or are one
// open-ended slice starting at 0) and no slice claims more bytes than it spans. Only such
// an index can describe a temporary file that is safe to resume.
bool SliceLayoutIsSound(const IndexData& data);

}  // namespace segdl
