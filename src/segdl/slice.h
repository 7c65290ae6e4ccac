// One byte range of a download with its own libcurl transfer and in-memory write cache.
// Everything except capacity() and cache_fill() belongs to the task's thread (libcurl calls
// the callbacks from curl_multi_perform there); the samplers read those two atomics only.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "segdl/cache_pool.h"
#include "segdl/file_info.h"
#include "segdl/result.h"

namespace segdl {

class SliceManager;

enum class SliceStatus : int32_t {
  Waiting = 0,
  Assigned = 1,
  Downloading = 2,
  Failed = 3,
  Completed = 4,
  EndedOpen = 5,
};

class Slice {
 public:
  Slice(SliceManager* manager, int32_t index, int64_t begin, int64_t end, int64_t capacity);
  ~Slice();
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  int32_t index() const { return index_; }
  int64_t begin() const { return begin_; }
  int64_t end() const { return end_; }
  int64_t capacity() const { return capacity_.load(); }
  int64_t cache_fill() const { return fill_.load(); }
  SliceStatus status() const { return status_; }
  void set_status(SliceStatus s) { status_ = s; }
  int32_t failed_times() const { return failed_times_; }
  void AddFailure() { ++failed_times_; }
  CURL* easy() const { return easy_; }
  int64_t cache_size() const { return cache_size_; }

  // A closed slice whose bytes are all on disk or in its cache.
  bool IsComplete() const;
  // Bytes of a closed slice still to be received (0 for an open slice).
  int64_t Remaining() const;

  // Creates the transfer for the missing part of the range and adds it to `multi`.
  Result Start(CURLM* multi, int64_t cache_size, int64_t speed_limit);
  // Removes the transfer, then keeps or discards the received bytes by status and policy.
  Result Stop(CURLM* multi);
  // Writes the cache at begin + capacity.
  bool FlushCache();
  // Classifies a finished transfer (Completed, Failed or EndedOpen).
  void OnTransferDone(CURLcode code);
  // Moves the end of a running closed slice forward to `new_end`; the bytes after it are
  // then dropped and the transfer is ended once the slice is full.
  void ShrinkEnd(int64_t new_end) { end_ = new_end; }
  // Forgets every byte received (the range is fetched again from its beginning).
  void Discard();

 private:
  enum class Problem { kNone, kBadStatus, kBadContentRange, kRangeIgnored, kSizeChanged };

  static size_t WriteCallback(char* data, size_t size, size_t nmemb, void* self);
  static size_t HeaderCallback(char* data, size_t size, size_t nmemb, void* self);
  size_t OnData(const char* data, size_t size);
  bool CheckResponse();
  bool StoreLocked(const char* data, size_t size);
  bool FlushLocked();
  void FreeTransfer(CURLM* multi);
  void ReleaseCache();

  SliceManager* const manager_;
  const int32_t index_;
  const int64_t begin_;
  int64_t end_;
  std::atomic<int64_t> capacity_;
  std::atomic<int64_t> fill_{0};
  SliceStatus status_ = SliceStatus::Waiting;
  int32_t failed_times_ = 0;

  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  CachePool::Buffer cache_;
  int64_t cache_size_ = 0;  // bytes of cache_ in use (its capacity may be larger)
  std::recursive_mutex mu_;  // serialises the writes and flushes of this slice

  // What the running transfer asked for and what the server answered.
  int64_t request_first_ = 0;
  int64_t request_last_ = -1;
  bool response_checked_ = false;
  bool satisfied_ = false;  // the range is full; later bytes were dropped on purpose
  Problem problem_ = Problem::kNone;
  std::optional<ContentRange> content_range_;
  std::string range_text_;
};

}  // namespace segdl
