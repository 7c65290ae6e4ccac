/*
 * Downloads one byte range of a file over its own libcurl easy handle and stores the body at begin
 * + capacity in the manager's target file, optionally through a pooled memory cache. Start builds
 * a request for the part not yet on disk and adds the handle to a multi handle. libcurl then calls
 * HeaderCallback and WriteCallback, and the first body chunk of each attempt is checked against
 * the request before anything is stored. OnData stores bytes through StoreLocked, which appends to
 * the cache and spills it with FlushLocked; capacity_ counts bytes on disk and fill_ counts bytes
 * waiting in the cache. When the transfer ends, OnTransferDone classifies it, and Stop removes the
 * handle and then flushes or discards what was received.
 */
#include "segdl/slice.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>
#include <string_view>

#include "segdl/curl_option.h"
#include "segdl/slice_manager.h"
#include "segdl/tls.h"

namespace segdl {
namespace {

// Receive buffer of a transfer without a speed limit: fewer write callbacks, still small
// enough to stay in the processor cache on its way to the write cache.
constexpr long kReceiveBufferSize = 64 * 1024;

}  // namespace

Slice::Slice(SliceManager* manager, int32_t index, int64_t begin, int64_t end, int64_t capacity)
    : manager_(manager), index_(index), begin_(begin), end_(end), capacity_(capacity) {
  // A slice loaded from an index with its whole closed range already on disk starts as Completed,
  // so it is not fetched again.
  if (IsComplete()) status_ = SliceStatus::Completed;
}

// Without a multi handle the easy handle is only cleaned up; removing it from a multi is done by
// Stop.
Slice::~Slice() {
  FreeTransfer(nullptr);
  ReleaseCache();
}

// Complete means the range length equals bytes on disk plus bytes cached: begin 100 and end 199
// need capacity + fill == 100. An open slice (end -1) has no length and is never complete.
bool Slice::IsComplete() const { return end_ != -1 && end_ - begin_ + 1 == capacity_.load() + fill_.load(); }

int64_t Slice::Remaining() const {
  if (end_ == -1) return 0;
  // Example: begin 0, end 999, capacity 300 and fill 100 leave 600; the result is clamped so it is
  // never below 0.
  return std::max<int64_t>(0, end_ - begin_ + 1 - capacity_.load() - fill_.load());
}

void Slice::Discard() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Only bytes on disk move the manager's running hash, so only a slice with capacity > 0 reports
  // the discard.
  const bool had_bytes = capacity_.load() > 0;
  capacity_ = 0;
  fill_ = 0;
  // begin_ is the offset from which the file's contents stop being valid; the manager passes it to
  // its running digest.
  if (had_bytes && manager_) manager_->OnSliceDiscarded(begin_);
}

Result Slice::Start(CURLM* multi, int64_t cache_size, int64_t speed_limit) {
  // Without a manager there are no options, target file or cache pool to work with.
  if (!manager_) return Result::UNKNOWN_ERROR;
  const Options& o = manager_->options();
  const VerboseOutput& v = manager_->verbose();
  status_ = SliceStatus::Downloading;
  ReleaseCache();
  fill_ = 0;
  if (cache_size > 0) {
    cache_ = manager_->cache_pool().Acquire(cache_size);
    // When the pool hands out no buffer, cache_size_ stays 0 and StoreLocked writes every chunk
    // straight to the file.
    if (cache_.data) cache_size_ = cache_size;
  }

  easy_ = curl_easy_init();
  if (!easy_) {
    v.Print("curl_easy_init failed.\n");
    ReleaseCache();
    return Result::INIT_CURL_FAILED;
  }
  // An effective URL held by the manager replaces the caller's URL; an empty one falls back to
  // o.url.
  const std::string& url = manager_->effective_url().empty() ? o.url : manager_->effective_url();
  SEGDL_SETOPT(easy_, CURLOPT_VERBOSE, 0L, v);
  SEGDL_SETOPT(easy_, CURLOPT_URL, url.c_str(), v);
  SEGDL_SETOPT(easy_, CURLOPT_PROXY, o.proxy.c_str(), v);
  SEGDL_SETOPT(easy_, CURLOPT_NOSIGNAL, 1L, v);
  const char* failed = nullptr;
  // The probe already held the chain to the rules, so the effective URL is https whenever
  // the caller's was.
  if (!ApplyRedirectRules(easy_, url, &failed)) v.Print("curl_easy_setopt(curl, %s) failed.\n", failed);
  // Like the redirect rules above, a failure to set TLS verification is only logged and Start goes
  // on.
  if (!ApplyTlsVerification(easy_, manager_->ca_pem(), &failed)) {
    v.Print("curl_easy_setopt(curl, %s) failed.\n", failed);
  }
  // A min_speed of -1 turns the low-speed abort off by passing 0 for both the limit and the time.
  long low_limit = o.min_speed == -1 ? 0L : static_cast<long>(o.min_speed);
  long low_time = o.min_speed == -1 ? 0L : static_cast<long>(o.min_speed_duration);
  SEGDL_SETOPT(easy_, CURLOPT_LOW_SPEED_LIMIT, low_limit, v);
  SEGDL_SETOPT(easy_, CURLOPT_LOW_SPEED_TIME, low_time, v);
  SEGDL_SETOPT(easy_, CURLOPT_NOPROGRESS, 1L, v);
  // The buffer is a thousandth of the per-second limit, held between 1 KiB and 16 KiB: 4,000,000
  // B/s gives 4000 bytes, 100,000 B/s gives 1024 and 50,000,000 B/s gives 16384.
  if (speed_limit > 0) {
    SEGDL_SETOPT(easy_, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(speed_limit), v);
    // libcurl checks the limit between passes, and one pass may read a busy socket many
    // buffers deep: small buffers keep a pass to a small part of a second's allowance.
    SEGDL_SETOPT(easy_, CURLOPT_BUFFERSIZE, std::clamp<long>(static_cast<long>(speed_limit / 1000), 1024L, 16384L), v);
  } else {
    SEGDL_SETOPT(easy_, CURLOPT_BUFFERSIZE, kReceiveBufferSize, v);
  }
  SEGDL_SETOPT(easy_, CURLOPT_FORBID_REUSE, 0L, v);
  SEGDL_SETOPT(easy_, CURLOPT_WRITEFUNCTION, &Slice::WriteCallback, v);
  // The same this pointer reaches both callbacks and CURLOPT_PRIVATE, so the slice has to outlive
  // its easy handle.
  SEGDL_SETOPT(easy_, CURLOPT_WRITEDATA, static_cast<void*>(this), v);
  SEGDL_SETOPT(easy_, CURLOPT_HEADERFUNCTION, &Slice::HeaderCallback, v);
  SEGDL_SETOPT(easy_, CURLOPT_HEADERDATA, static_cast<void*>(this), v);
  SEGDL_SETOPT(easy_, CURLOPT_PRIVATE, static_cast<void*>(this), v);
  if (!o.http_headers.empty()) {
    for (const auto& [name, value] : o.http_headers) {
      std::string line = name + ": " + value;
      // A failed append returns null; keeping the old list then skips that one header instead of
      // losing those already added.
      if (curl_slist* l = curl_slist_append(headers_, line.c_str())) headers_ = l;
    }
    SEGDL_SETOPT(easy_, CURLOPT_HTTPHEADER, headers_, v);
  }

  // Per-attempt state is reset so that the first body chunk of this attempt is checked again.
  response_checked_ = false;
  satisfied_ = false;
  problem_ = Problem::kNone;
  content_range_.reset();
  // Only bytes on disk are skipped; the cache was emptied above, so fill_ is 0 here.
  request_first_ = begin_ + capacity_.load();
  // request_last_ keeps the end as asked for. ShrinkEnd later changes only end_, and OnData
  // compares the two to tell a split from a server overrun.
  request_last_ = end_;
  if (end_ == -1) {
    v.Print("Slice<%d>, Range: %" PRId64 "-INFINITE.\n", index_, request_first_);
    // An open slice has no end to name, so the request resumes from the offset instead of sending
    // a closed Range.
    CURLcode rc = curl_easy_setopt(easy_, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(request_first_));
    if (rc != CURLE_OK) {
      v.Print("CURLOPT_RESUME_FROM_LARGE failed: %ld(%s).\n", static_cast<long>(rc), curl_easy_strerror(rc));
      FreeTransfer(nullptr);
      ReleaseCache();
      return Result::SET_CURL_OPTION_FAILED;
    }
  } else {
    char range[64];
    // Example: begin 1000, capacity 250 and end 1999 give the range text "1250-1999".
    snprintf(range, sizeof range, "%" PRId64 "-%" PRId64, request_first_, end_);
    range_text_ = range;
    v.Print("Slice<%d>, Range: %s.\n", index_, range);
    CURLcode rc = curl_easy_setopt(easy_, CURLOPT_RANGE, range_text_.c_str());
    if (rc != CURLE_OK) {
      v.Print("CURLOPT_RANGE failed: %ld(%s).\n", static_cast<long>(rc), curl_easy_strerror(rc));
      FreeTransfer(nullptr);
      ReleaseCache();
      status_ = SliceStatus::Failed;
      return Result::SET_CURL_OPTION_FAILED;
    }
  }
  // Until this call succeeds the handle is in no multi, which is why the failure paths free it
  // with FreeTransfer(nullptr).
  CURLMcode mc = curl_multi_add_handle(multi, easy_);
  if (mc != CURLM_OK) {
    v.Print("curl_multi_add_handle failed: %ld(%s).\n", static_cast<long>(mc), curl_multi_strerror(mc));
    FreeTransfer(nullptr);
    ReleaseCache();
    return Result::ADD_CURL_HANDLE_FAILED;
  }
  return Result::SUCCESSED;
}

void Slice::FreeTransfer(CURLM* multi) {
  // With a multi the handle is removed from it first, so the multi keeps no freed handle; without
  // one it is only cleaned up.
  if (easy_) {
    if (multi) {
      CURLMcode mc = curl_multi_remove_handle(multi, easy_);
      if (mc != CURLM_OK && manager_) {
        manager_->verbose().Print("curl_multi_remove_handle failed: %ld(%s).\n", static_cast<long>(mc),
                                  curl_multi_strerror(mc));
      }
    }
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  // The header list is freed only after the handle that points to it.
  if (headers_) {
    curl_slist_free_all(headers_);
    headers_ = nullptr;
  }
}

void Slice::ReleaseCache() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (manager_) {
    // cache_ is reset after the move, so it holds no buffer whatever the move left in it.
    manager_->cache_pool().Release(std::move(cache_));
  }
  cache_ = {};
  cache_size_ = 0;
}

Result Slice::Stop(CURLM* multi) {
  FreeTransfer(multi);
  Result r = Result::SUCCESSED;
  // Without a manager the policy falls back to discarding unfinished bytes.
  const UncompletedSlicePolicy policy =
      manager_ ? manager_->options().uncompleted_slice_save_policy : UncompletedSlicePolicy::kDiscardUnfinished;
  // Example: under kDiscardFailed a Failed slice is discarded, while a Downloading one keeps its
  // bytes by flushing; Completed, EndedOpen and every other status flush.
  if (status_ == SliceStatus::Downloading || status_ == SliceStatus::Failed) {
    if (policy == UncompletedSlicePolicy::kDiscardUnfinished ||
        (policy == UncompletedSlicePolicy::kDiscardFailed && status_ == SliceStatus::Failed)) {
      Discard();
    } else if (!FlushCache()) {
      r = Result::FLUSH_TMP_FILE_FAILED;
    }
  } else if (!FlushCache()) {
    r = Result::FLUSH_TMP_FILE_FAILED;
  }
  // The cache goes back to the pool whether it was flushed or discarded.
  ReleaseCache();
  return r;
}

bool Slice::FlushCache() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return FlushLocked();
}

bool Slice::FlushLocked() {
  int64_t fill = fill_.load();
  // An empty cache, including a slice without one, has nothing to write.
  if (fill <= 0) return true;
  TargetFile* file = manager_ ? manager_->target_file() : nullptr;
  // Cached bytes belong right after the bytes on disk, at begin + capacity.
  size_t written = file ? file->Write(begin_ + capacity_.load(), cache_.data.get(), static_cast<size_t>(fill)) : 0;
  capacity_ += static_cast<int64_t>(written);
  // fill_ is cleared even after a short write: the unwritten tail is dropped, and capacity marks
  // the offset that a later Start asks the server for.
  fill_ = 0;
  // Only bytes on disk move the ordered front, so the running hash is advanced here and not when
  // bytes are cached.
  if (written > 0) manager_->OnSliceWritten();
  if (static_cast<int64_t>(written) != fill) {
    if (manager_) {
      manager_->verbose().Print("Slice[%d] flush to disk failed: %lld/%lld.\n", index_,
                                static_cast<long long>(written), static_cast<long long>(fill));
    }
    return false;
  }
  return true;
}

bool Slice::StoreLocked(const char* data, size_t size) {
  TargetFile* file = manager_->target_file();
  if (!file || !file->IsOpen()) return false;
  // Without a cache each chunk goes straight to the file.
  if (!cache_.data || cache_size_ <= 0) {
    size_t written = file->Write(begin_ + capacity_.load(), data, size);
    capacity_ += static_cast<int64_t>(written);
    if (written > 0) manager_->OnSliceWritten();
    return written == size;
  }
  // Example with a 64 KiB cache holding 60 KiB: a 4 KiB chunk is appended; an 8 KiB chunk first
  // flushes the 60 KiB and then starts the cache over with fill 8 KiB; a 100 KiB chunk flushes and
  // is then written directly.
  if (cache_size_ - fill_.load() >= static_cast<int64_t>(size)) {
    std::memcpy(cache_.data.get() + fill_.load(), data, size);
    fill_ += static_cast<int64_t>(size);
    return true;
  }
  // A failed flush ends the store, because the chunk belongs after the lost cached bytes and would
  // land at the wrong offset if written at begin + capacity.
  if (!FlushLocked()) return false;
  if (static_cast<int64_t>(size) <= cache_size_) {
    std::memcpy(cache_.data.get(), data, size);
    fill_ = static_cast<int64_t>(size);
    return true;
  }
  // A chunk larger than the whole cache bypasses it.
  size_t written = file->Write(begin_ + capacity_.load(), data, size);
  if (written != size) {
    manager_->verbose().Print("Warning: only write a part of buffer to file: %lld/%lld.\n",
                              static_cast<long long>(written), static_cast<long long>(size));
  }
  capacity_ += static_cast<int64_t>(written);
  if (written > 0) manager_->OnSliceWritten();
  return written == size;
}

size_t Slice::HeaderCallback(char* data, size_t size, size_t nmemb, void* self) {
  auto* slice = static_cast<Slice*>(self);
  std::string_view line(data, size * nmemb);
  // A new status line starts a new response, such as a redirect hop or an interim answer, so a
  // Content-Range from an earlier response is forgotten.
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    slice->content_range_.reset();
  } else if (line.size() > 14) {
    std::string name(line.substr(0, 14));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "content-range:") slice->content_range_ = ParseContentRange(line.substr(14));
  }
  // Returning the full length tells libcurl the header was taken; any other value would abort the
  // transfer.
  return size * nmemb;
}

// Decides, before the first byte of a body is stored, whether the answer fits the request.
bool Slice::CheckResponse() {
  const VerboseOutput& v = manager_->verbose();
  const int64_t file_size = manager_->file_size();
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  // For a 206 the range has to start exactly at request_first_, since bytes are stored at begin +
  // capacity without looking at their offset.
  if (code == 206) {
    if (!content_range_ || content_range_->first != request_first_) {
      v.Print("Slice<%d> answer does not start at the requested offset %lld.\n", index_,
              static_cast<long long>(request_first_));
      problem_ = Problem::kBadContentRange;
      return false;
    }
    // Either side may be unknown (-1), and then the totals are not compared.
    if (file_size >= 0 && content_range_->total >= 0 && content_range_->total != file_size) {
      v.Print("File size has changed during download: %lld -> %lld.\n", static_cast<long long>(file_size),
              static_cast<long long>(content_range_->total));
      problem_ = Problem::kSizeChanged;
      manager_->ReportSizeChanged(content_range_->total);
      return false;
    }
    return true;
  }
  // A 200 carries the whole file from offset 0, compared against the known size through
  // Content-Length.
  if (code == 200) {
    curl_off_t length = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (file_size >= 0 && length >= 0 && length != file_size) {
      v.Print("File size has changed during download: %lld -> %lld.\n", static_cast<long long>(file_size),
              static_cast<long long>(length));
      problem_ = Problem::kSizeChanged;
      manager_->ReportSizeChanged(length);
      return false;
    }
    // Bytes that start at offset 0 cannot be placed in a slice that starts elsewhere, so nothing
    // is stored and the manager is told.
    if (begin_ != 0) {
      v.Print("Slice<%d> got the whole file instead of the range it asked for.\n", index_);
      problem_ = Problem::kRangeIgnored;
      manager_->ReportRangeIgnored();
      return false;
    }
    // Example: slice 0-999 holding 300 bytes asked for 300-999; the 200 body starts at 0, so
    // Discard sets capacity to 0 and the bytes land from 0 again.
    if (request_first_ != 0) {
      // The body starts at offset 0 again: what the slice held is rewritten from there.
      v.Print("Slice<%d> resume refused by the server, downloading from its beginning.\n", index_);
      Discard();
      request_first_ = 0;
    }
    return true;
  }
  // Any other status, 416 for one, is refused, and none of its body is stored.
  v.Print("Slice<%d> HTTP response code error, code: %ld.\n", index_, code);
  problem_ = Problem::kBadStatus;
  return false;
}

// size * nmemb is the chunk length, and OnData's result goes back to libcurl as the number of
// bytes taken.
size_t Slice::WriteCallback(char* data, size_t size, size_t nmemb, void* self) {
  return static_cast<Slice*>(self)->OnData(data, size * nmemb);
}

size_t Slice::OnData(const char* data, size_t size) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Returning 0 here and below is shorter than the chunk, which libcurl treats as a write error
  // that ends the transfer.
  if (!manager_ || !manager_->target_file() || !manager_->target_file()->IsOpen()) return 0;
  // Only the first chunk of an attempt runs the check; the flag is set before it, so a failed
  // check is not repeated.
  if (!response_checked_) {
    response_checked_ = true;
    if (!CheckResponse()) return 0;
  }
  // Once a problem or a full range is recorded, every later chunk is refused so the transfer
  // stops.
  if (problem_ != Problem::kNone || satisfied_) return 0;
  size_t take = size;
  bool overflow = false;
  // have counts cached bytes too, since they reach the disk ahead of anything new.
  const int64_t have = capacity_.load() + fill_.load();
  if (end_ != -1) {
    // Example: slice 0-999 holding 950 bytes gets a 100-byte chunk; room is 50, so 50 bytes are
    // stored and the transfer is ended as satisfied.
    const int64_t room = end_ - begin_ + 1 - have;
    if (static_cast<int64_t>(size) > room) {
      take = static_cast<size_t>(std::max<int64_t>(room, 0));
      overflow = true;
    }
  } else if (manager_->file_size() >= 0) {
    const int64_t room = manager_->file_size() - begin_ - have;
    if (static_cast<int64_t>(size) > room) {
      manager_->verbose().Print("File size has changed during download: %lld -> more.\n",
                                static_cast<long long>(manager_->file_size()));
      problem_ = Problem::kSizeChanged;
      manager_->ReportSizeChanged(-1);
      return 0;
    }
  }
  if (take > 0 && !StoreLocked(data, take)) return 0;
  if (overflow) {
    // Either the server sent more than the range, or the range was shortened by a split.
    if (request_last_ == end_) {
      manager_->verbose().Print("Slice<%d> received more bytes than requested, the rest is dropped.\n", index_);
    }
    // satisfied_ marks the abort as deliberate, so OnTransferDone accepts the write error once the
    // range is complete.
    satisfied_ = true;
    return 0;
  }
  // After a split the server keeps sending past the new end, so a range filled exactly is ended
  // here instead of at the next chunk. An unsplit range is left to finish on its own.
  if (end_ != request_last_ && IsComplete()) {
    satisfied_ = true;
    return 0;
  }
  return size;
}

void Slice::OnTransferDone(CURLcode code) {
  const VerboseOutput& v = manager_->verbose();
  // These two end as Failed without raising failed_times_; the manager was already told in
  // CheckResponse or OnData.
  if (problem_ == Problem::kRangeIgnored || problem_ == Problem::kSizeChanged) {
    status_ = SliceStatus::Failed;
    return;
  }
  // A deliberate stop's write error counts only when the range is really full. A response refused
  // by CheckResponse aborts its write, so it ends here as a counted failure.
  if (code != CURLE_OK && !(satisfied_ && IsComplete())) {
    v.Print("Slice<%d> download failed %ld(%s).\n", index_, static_cast<long>(code), curl_easy_strerror(code));
    status_ = SliceStatus::Failed;
    ++failed_times_;
    return;
  }
  // A closed slice that ended cleanly can still be short, for example when the server sent fewer
  // bytes than asked for, and that is a failure.
  if (end_ != -1) {
    if (IsComplete()) {
      status_ = SliceStatus::Completed;
    } else {
      status_ = SliceStatus::Failed;
      ++failed_times_;
    }
    return;
  }
  // An open slice has no length to check against, so a clean end only says that the stream
  // stopped.
  status_ = SliceStatus::EndedOpen;
}

}  // namespace segdl
