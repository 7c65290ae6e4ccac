// Options of a segmented download and the callbacks through which a task reports. One
// Options value belongs to one segdl::Downloader; each task works on its own copy taken
// when it starts, so changing the Downloader's options never races a running task.
// Plain values; nothing here throws.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/hash.h"
#include "platform/file.h"
#include "segdl/result.h"

namespace segdl {

// Final result of a task; called once, on the task's thread, before the future is ready.
using ResultFunctor = std::function<void(Result)>;
// Progress samples every 500 ms on a sampler thread: total size (-1 when unknown) and the
// bytes received so far.
using ProgressFunctor = std::function<void(int64_t total, int64_t downloaded)>;
// Bytes received during the last second, every 1000 ms on a sampler thread.
using SpeedFunctor = std::function<void(int64_t bytes)>;
// Hash of the finished file (lower-case hexadecimal), on the task's thread before the result.
using DigestFunctor = std::function<void(const std::string& hex)>;
// One diagnostic line (ending in a line break), on the task's thread.
using VerboseFunctor = std::function<void(const std::string& line)>;
// Why the running hash reads bytes again that an earlier run already hashed (one line, no
// line break), on the task's thread.
using DigestNoticeFunctor = std::function<void(const std::string& why)>;

// The numbers are the option values callers have always passed; a value outside the list
// behaves as the comment of its field says.
enum class SlicePolicy : int32_t { kAutomatic = 0, kFixedSize = 1, kFixedCount = 2 };
enum class HashVerifyPolicy : int32_t { kAlways = 0, kOnlyWhenSizeUnknown = 1, kNever = 2 };
enum class HashType : int32_t { kMd5 = 0, kCrc32 = 1, kSha1 = 2, kSha256 = 3 };
// What stopping a task keeps of a slice that is not complete.
enum class UncompletedSlicePolicy : int32_t {
  kDiscardUnfinished = 0,  // the bytes of downloading and failed slices are dropped
  kDiscardFailed = 1,      // only failed slices lose their bytes
  kKeepAll = 2,
};

// The hash behind a HashType; nullopt for a value outside the list.
inline std::optional<base::HashKind> HashKindOf(HashType type) {
  switch (type) {
    case HashType::kMd5: return base::HashKind::kMd5;
    case HashType::kCrc32: return base::HashKind::kCrc32;
    case HashType::kSha1: return base::HashKind::kSha1;
    case HashType::kSha256: return base::HashKind::kSha256;
  }
  return std::nullopt;
}

struct Options {
  // A saved index is rejected when its effective URL differs from the new probe's.
  bool redirected_url_check = true;
  // Compare the server's Content-MD5 when validating a saved index, and verify the finished
  // file against it when no hash_value is set.
  bool content_md5_check = false;
  // The file-information probe is a HEAD request (false: a GET whose body is discarded).
  bool probe_with_head = true;
  // Most slices transferred at once (1..100).
  int32_t thread_num = 1;
  // Total in-memory write cache in bytes, shared by the running slices (at most 256 KiB each).
  int32_t disk_cache_size = 20 * 1024 * 1024;
  // Total receive-speed limit in bytes/s shared by the running slices; -1: none.
  int32_t max_speed = -1;
  // A slice transfer slower than min_speed bytes/s for min_speed_duration s is aborted;
  // -1: off.
  int32_t min_speed = -1;
  int32_t min_speed_duration = 0;
  // A saved index older than this many seconds is discarded; -1: never.
  int32_t tmp_file_expired_time = -1;
  // Extra attempts of the file-information probe.
  int32_t fetch_file_info_retry_times = 1;
  // Connect time-out of the file-information probe, ms.
  int32_t network_conn_timeout = 3000;
  // A failed slice is restarted while it has failed fewer times than this.
  int32_t slice_retry_times = 3;
  // slice_policy_value is the slice size (kFixedSize) or count (kFixedCount); another policy
  // value plans one slice.
  SlicePolicy slice_policy = SlicePolicy::kAutomatic;
  int64_t slice_policy_value = 0;
  // When hash_value (hexadecimal, of hash_type) is checked; a policy outside the list never
  // checks, a hash type outside the list ends the task with CALCULATE_HASH_FAILED.
  HashVerifyPolicy hash_verify_policy = HashVerifyPolicy::kAlways;
  HashType hash_type = HashType::kMd5;
  std::string hash_value;
  // Set: the file is hashed while it downloads, following the bytes as they reach the disk
  // in order, and digest_functor gets the finished file's hash on success (a hash_value of
  // the same type is checked against it without reading the file again). For MD5 and CRC32
  // the index keeps the hash's state, so a resumed download goes on hashing where it stood;
  // digest_notice_functor hears when it cannot and the file's first part is read again.
  // Nothing is hashed when nobody uses the result (no digest_functor and no check).
  std::optional<HashType> running_hash_type;

  ResultFunctor result_functor;
  DigestFunctor digest_functor;
  DigestNoticeFunctor digest_notice_functor;
  ProgressFunctor progress_functor;
  SpeedFunctor speed_functor;
  VerboseFunctor verbose_functor;

  // Set by start(): the source URL and the absolute target path (UTF-8).
  std::string url;
  std::string target_file_path;

  // Extra request headers, sent as "name: value" in the map's order.
  std::map<std::string, std::string> http_headers;
  // Proxy for every request; empty: no proxy at all (proxy variables of the environment
  // are ignored too).
  std::string proxy;
  // What stopping keeps of an unfinished slice; a value outside the list keeps everything.
  UncompletedSlicePolicy uncompleted_slice_save_policy = UncompletedSlicePolicy::kDiscardUnfinished;

  // HTTPS peers are always verified against the system's trusted certificates; a PEM file
  // named here is trusted in addition (a private CA).
  std::string ca_file;
  // Interval of the periodic cache flush and index update, ms.
  int32_t index_update_interval = 10000;
  // When a transfer slot is idle and no slice waits, split the largest unfinished slice in
  // two so that the end of a download keeps every connection busy.
  bool split_idle_slices = true;

  // The files of a task (temporary file, index, target) go through this; nullptr: the
  // operating system's (platform::DefaultFiles()). Must outlive every task of the options.
  platform::Files* files = nullptr;
};

}  // namespace segdl
