#include "segdl/entry_handler.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <filesystem>

#include "base/text.h"
#include "segdl/curl_option.h"
#include "segdl/head_refusals.h"
#include "segdl/samplers.h"
#include "segdl/slice_manager.h"
#include "segdl/tls.h"

namespace segdl {
namespace {

using Clock = std::chrono::steady_clock;

// Largest write cache of one slice.
constexpr int64_t kMaxSliceCache = 256 * 1024;
// Smallest half a running slice is split into when a transfer slot falls idle.
constexpr int64_t kMinSplitPiece = 512 * 1024;
// A probe that receives nothing for this long is abandoned (a stalled server would
// otherwise hold the task before any sampler runs).
constexpr long kProbeStallSeconds = 30;

size_t DiscardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// A GET probe needs only the header: the first body bytes end the transfer.
size_t CutAtBody(char*, size_t, size_t, void* cut) {
  *static_cast<bool*>(cut) = true;
  return 0;
}

size_t ProbeHeader(char* data, size_t size, size_t nmemb, void* info) {
  ParseHeaderLine(std::string_view(data, size * nmemb), static_cast<FileInfo*>(info));
  return size * nmemb;
}

// The total speed limit over the whole download. libcurl's limit of each connection lets a
// transfer run ahead of it for a while, so the loop also holds every transfer while the bytes
// received since the loop began are more than the limit allows (plus a tenth of a second).
class TotalSpeedGate {
 public:
  TotalSpeedGate(int64_t limit, int64_t on_disk) : limit_(limit), last_total_(on_disk), start_(Clock::now()) {}

  // Takes the byte total of the slices now; how long the transfers must be held (0: none).
  std::chrono::milliseconds Hold(int64_t total) {
    if (limit_ <= 0) return std::chrono::milliseconds(0);
    if (total > last_total_) received_ += total - last_total_;  // bytes a failed slice drops were received too
    last_total_ = total;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    const double allowed = static_cast<double>(limit_) * (elapsed + 0.1);
    if (static_cast<double>(received_) <= allowed) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(
        1 + static_cast<int64_t>((static_cast<double>(received_) - allowed) * 1000.0 / static_cast<double>(limit_)));
  }

 private:
  const int64_t limit_;
  int64_t last_total_;
  int64_t received_ = 0;
  const Clock::time_point start_;
};

std::string ReadCaFile(platform::Files& files, const std::string& path, const VerboseOutput& verbose) {
  if (path.empty()) return {};
  std::string pem;
  files.ReadWholeFile(path, &pem);
  if (pem.empty()) verbose.Print("CA file cannot be read: %s.\n", path.c_str());
  return pem;
}

}  // namespace

EntryHandler::EntryHandler(Options options, std::shared_ptr<EntryHandler> previous,
                           std::shared_ptr<HeadRefusals> head_refusals)
    : options_(std::move(options)),
      verbose_(options_.verbose_functor),
      previous_(std::move(previous)),
      head_refusals_(std::move(head_refusals)) {
  finish_.Reset();
  future_ = promise_.get_future().share();
  thread_ = std::thread([this] { Main(); });
}

EntryHandler::~EntryHandler() { Join(); }

void EntryHandler::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void EntryHandler::Stop() {
  stop_ = true;
  finish_.Set();
  state_ = kNotDownloading;
  std::lock_guard<std::mutex> lock(multi_mu_);
  if (multi_) curl_multi_wakeup(multi_);
}

void EntryHandler::Pause() {
  if (!has_slice_manager_) return;
  int32_t expected = kDownloading;
  if (state_.compare_exchange_strong(expected, kPaused)) pause_ = true;
}

void EntryHandler::Resume() {
  if (!has_slice_manager_) return;
  pause_ = false;
  int32_t expected = kPaused;
  state_.compare_exchange_strong(expected, kDownloading);
}

void EntryHandler::Main() {
  if (previous_) {
    previous_->Join();
    previous_.reset();
  }
  ca_pem_ = ReadCaFile(options_.files ? *options_.files : platform::DefaultFiles(), options_.ca_file, verbose_);
  Result r = Run();
  if (r != Result::SUCCESSED && stop_) r = Result::CANCELED;
  finish_.Set();
  progress_.reset();
  speed_.reset();
  if (manager_) manager_->Clear();
  if (probe_) {
    curl_easy_cleanup(probe_);
    probe_ = nullptr;
  }
  state_ = kNotDownloading;
  if (options_.result_functor) options_.result_functor(r);
  promise_.set_value(r);
}

Result EntryHandler::Run() {
  const Options& o = options_;
  verbose_.Print("URL: %s.\n", o.url.c_str());
  verbose_.Print("Thread number: %d.\n", o.thread_num);
  verbose_.Print("Disk Cache Size: %ld.\n", static_cast<long>(o.disk_cache_size));
  verbose_.Print("Target file path: %s.\n", o.target_file_path.c_str());
  verbose_.Print("Fetching file size...\n");

  FileInfo info;
  bool probed = false;
  // A server known to refuse HEAD is probed with a GET straight away; one that refuses it now
  // is asked again at once with a GET and remembered, so no attempt is spent on it twice.
  bool with_head = o.probe_with_head && !(head_refusals_ && head_refusals_->Refused(o.url));
  for (int32_t attempt = 0; attempt <= std::max(0, o.fetch_file_info_retry_times) && !stop_; ++attempt) {
    bool head_refused = false;
    if (Probe(&info, with_head, &head_refused)) {
      probed = true;
      break;
    }
    if (head_refused && !stop_) {
      verbose_.Print("Server refuses HEAD requests, probing with GET.\n");
      with_head = false;
      if (head_refusals_) head_refusals_->Remember(o.url);
      if (Probe(&info, false, &head_refused)) {
        probed = true;
        break;
      }
    }
    verbose_.Print("Fetching file size failed, retry...\n");
  }
  if (!probed) {
    verbose_.Print("Fetch file size failed.\n");
    return Result::FETCH_FILE_INFO_FAILED;
  }
  verbose_.Print("File size: %lld.\n", static_cast<long long>(info.file_size));
  if (info.file_size == 0) return CreateEmptyTarget(info);

  verbose_.Print("Content MD5: %s.\n", info.content_md5.c_str());
  verbose_.Print("Redirect URL: %s.\n", info.effective_url.c_str());
  manager_ = std::make_shared<SliceManager>(options_, verbose_, ca_pem_, info.effective_url);
  has_slice_manager_ = true;
  if (manager_->LoadExistSlice(info.file_size, info.content_md5) != Result::SUCCESSED) {
    manager_->SetFileInfo(info.file_size, info.content_md5);
    Result r = manager_->MakeSlices(info.accept_ranges);
    if (r != Result::SUCCESSED) return r;
  }
  ranges_usable_ = info.accept_ranges && info.file_size > 0;
  if (manager_->CheckDownloadResult(false) == Result::SUCCESSED) {
    verbose_.Print("All of slices have been downloaded.\n");
    return manager_->FinishDownloadProgress(false, nullptr);
  }
  if (stop_) return Result::CANCELED;
  return TransferLoop();
}

int EntryHandler::ProbeProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<EntryHandler*>(self)->stop_.load() ? 1 : 0;
}

bool EntryHandler::Probe(FileInfo* info, bool with_head, bool* head_refused) {
  const Options& o = options_;
  *head_refused = false;
  const VerboseOutput& v = verbose_;
  if (!probe_) {
    probe_ = curl_easy_init();
    if (!probe_) {
      v.Print("curl_easy_init failed.\n");
      return false;
    }
  } else {
    curl_easy_reset(probe_);
  }
  *info = FileInfo{};
  SEGDL_SETOPT(probe_, CURLOPT_VERBOSE, 0L, v);
  SEGDL_SETOPT(probe_, CURLOPT_NOSIGNAL, 1L, v);
  SEGDL_SETOPT(probe_, CURLOPT_URL, o.url.c_str(), v);
  SEGDL_SETOPT(probe_, CURLOPT_NOBODY, with_head ? 1L : 0L, v);
  const char* failed = nullptr;
  if (!ApplyRedirectRules(probe_, o.url, &failed)) v.Print("curl_easy_setopt(curl, %s) failed.\n", failed);
  if (!ApplyTlsVerification(probe_, ca_pem_, &failed)) v.Print("curl_easy_setopt(curl, %s) failed.\n", failed);
  SEGDL_SETOPT(probe_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.network_conn_timeout), v);
  // A GET probe standing in for a refused HEAD stops at the body; one the options ask for
  // reads and discards it.
  bool cut = false;
  const bool cut_at_body = !with_head && o.probe_with_head;
  if (cut_at_body) {
    SEGDL_SETOPT(probe_, CURLOPT_WRITEFUNCTION, &CutAtBody, v);
    SEGDL_SETOPT(probe_, CURLOPT_WRITEDATA, static_cast<void*>(&cut), v);
  } else {
    SEGDL_SETOPT(probe_, CURLOPT_WRITEFUNCTION, &DiscardBody, v);
  }
  SEGDL_SETOPT(probe_, CURLOPT_HEADERFUNCTION, &ProbeHeader, v);
  SEGDL_SETOPT(probe_, CURLOPT_HEADERDATA, static_cast<void*>(info), v);
  SEGDL_SETOPT(probe_, CURLOPT_PROXY, o.proxy.c_str(), v);
  SEGDL_SETOPT(probe_, CURLOPT_NOPROGRESS, 0L, v);
  SEGDL_SETOPT(probe_, CURLOPT_XFERINFOFUNCTION, &EntryHandler::ProbeProgress, v);
  SEGDL_SETOPT(probe_, CURLOPT_XFERINFODATA, static_cast<void*>(this), v);
  SEGDL_SETOPT(probe_, CURLOPT_LOW_SPEED_LIMIT, 1L, v);
  SEGDL_SETOPT(probe_, CURLOPT_LOW_SPEED_TIME, kProbeStallSeconds, v);
  curl_slist* headers = nullptr;
  if (!o.http_headers.empty()) {
    for (const auto& [name, value] : o.http_headers) {
      std::string line = name + ": " + value;
      if (curl_slist* l = curl_slist_append(headers, line.c_str())) headers = l;
    }
    SEGDL_SETOPT(probe_, CURLOPT_HTTPHEADER, headers, v);
  }
  CURLcode rc = curl_easy_perform(probe_);
  curl_easy_setopt(probe_, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (rc == CURLE_WRITE_ERROR && cut) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    v.Print("curl_easy_perform failed, CURLcode: %ld(%s).\n", static_cast<long>(rc), curl_easy_strerror(rc));
    // A connection closed without any answer to the HEAD.
    *head_refused = with_head && (rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR);
    return false;
  }
  char* effective = nullptr;
  if (curl_easy_getinfo(probe_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    info->effective_url = effective;
  }
  long code = 0;
  rc = curl_easy_getinfo(probe_, CURLINFO_RESPONSE_CODE, &code);
  if (rc != CURLE_OK) {
    v.Print("Get CURLINFO_RESPONSE_CODE failed, CURLcode: %ld(%s).\n", static_cast<long>(rc), curl_easy_strerror(rc));
    return false;
  }
  if (code != 200 && code != 350) {
    v.Print("HTTP response code error, code: %ld.\n", code);
    *head_refused = with_head && (code == 405 || code == 501);
    return false;
  }
  return true;
}

Result EntryHandler::CreateEmptyTarget(const FileInfo& info) {
  const Options& o = options_;
  // An expected hash still decides: a server that claims the file is empty must not turn
  // into an empty "verified" file.
  const bool verify = o.hash_verify_policy == HashVerifyPolicy::kAlways;
  std::string expected;
  base::HashKind kind = base::HashKind::kMd5;
  if (verify && !o.hash_value.empty()) {
    std::optional<base::HashKind> k = HashKindOf(o.hash_type);
    if (!k) {
      verbose_.Print("Calculate temp file hash failed.\n");
      return Result::CALCULATE_HASH_FAILED;
    }
    kind = *k;
    expected = o.hash_value;
  } else if (verify && o.content_md5_check && !info.content_md5.empty()) {
    expected = ContentMd5ToHex(info.content_md5).value_or(info.content_md5);
  }
  if (!expected.empty() && !base::EqualsIgnoreCase(base::HashHex(kind, ""), expected)) {
    verbose_.Print("Hash check not pass.\n");
    return Result::HASH_VERIFY_NOT_PASS;
  }
  platform::Files& files = o.files ? *o.files : platform::DefaultFiles();
  const std::filesystem::path target(o.target_file_path);
  if (target.has_parent_path()) files.CreateDir(target.parent_path());
  // An existing file (or a link planted there) is replaced, never truncated through.
  if (platform::FileStatus s = files.WriteFileAtomically(target, "", platform::Durability::kNoSync); !s.ok()) {
    verbose_.Print("Create target file failed, GLE: %d.\n", s.error);
    return Result::CREATE_TARGET_FILE_FAILED;
  }
  return Result::SUCCESSED;
}

Result EntryHandler::TransferLoop() {
  const Options& o = options_;
  SliceManager& m = *manager_;
  CURLM* multi = curl_multi_init();
  if (!multi) {
    verbose_.Print("curl_multi_init failed.\n");
    return Result::INIT_CURL_MULTI_FAILED;
  }
  {
    std::lock_guard<std::mutex> lock(multi_mu_);
    multi_ = multi;
  }
  auto free_multi = [&] {
    std::lock_guard<std::mutex> lock(multi_mu_);
    curl_multi_cleanup(multi);
    multi_ = nullptr;
  };

  int64_t waiting = 0;
  for (const auto& s : m.slices()) {
    if (!s->IsComplete() && s->status() == SliceStatus::Waiting) ++waiting;
  }
  const int64_t k = std::min<int64_t>(o.thread_num, waiting);
  // Every slice gets the same share of the cache, so that the running slices never hold more
  // than disk_cache_size together, also when idle connections split slices later, and a
  // finished slice's buffer fits the next one. A share stays small enough to be still in the
  // processor's cache when it is written out: larger ones cost more than the writes they save.
  const int64_t cache_per_slice = std::min<int64_t>(
      kMaxSliceCache, o.thread_num > 0 ? o.disk_cache_size / o.thread_num : o.disk_cache_size);
  // The limit is for the whole download: the slices' limits never add up to more than it.
  const int64_t speed_per_slice = o.max_speed == -1 ? -1 : std::max<int64_t>(1, k > 0 ? o.max_speed / k : o.max_speed);
  // A later slice starts only with at least this share, so none crawls on a sliver.
  const int64_t least_speed = o.max_speed == -1 ? -1 : std::max<int64_t>(1, o.max_speed / std::max(1, o.thread_num));
  speed_given_.clear();
  verbose_.Print("Disk cache per slice: %lld.\n", static_cast<long long>(cache_per_slice));
  verbose_.Print("Max speed per slice: %lld.\n", static_cast<long long>(speed_per_slice));

  int started = 0;
  for (int32_t i = 0; i < o.thread_num; ++i) {
    Slice* next = nullptr;
    for (const auto& s : m.slices()) {
      if (s->status() == SliceStatus::Waiting) {
        next = s.get();
        break;
      }
    }
    if (!next) break;
    next->set_status(SliceStatus::Assigned);
    Result r = next->Start(multi, cache_per_slice, speed_per_slice);
    speed_given_[next] = speed_per_slice;
    if (r != Result::SUCCESSED) {
      verbose_.Print("Slice<%d> start downloading failed: %s.\n", next->index(), GetResultString(r));
      for (const auto& s : m.slices()) s->Stop(multi);
      free_multi();
      state_ = kNotDownloading;
      return r;
    }
    verbose_.Print("Slice<%d> start downloading.\n", next->index());
    ++started;
  }
  if (started == 0) {
    verbose_.Print("No available slice.\n");
    free_multi();
    state_ = kNotDownloading;
    return Result::UNKNOWN_ERROR;
  }

  if (o.progress_functor) progress_ = std::make_unique<ProgressHandler>(o.progress_functor, &finish_, manager_);
  if (o.speed_functor) speed_ = std::make_unique<SpeedHandler>(o.speed_functor, &finish_, manager_);

  int running = 0;
  curl_multi_perform(multi, &running);
  verbose_.Print("Start downloading.\n");
  auto last_flush = Clock::now();
  TotalSpeedGate gate(o.max_speed, m.DownloadedBytes());
  bool held = false;  // every transfer paused by the gate
  auto hold_transfers = [&](bool hold) {
    for (const auto& s : m.slices()) {
      if (s->status() == SliceStatus::Downloading && s->easy())
        curl_easy_pause(s->easy(), hold ? CURLPAUSE_RECV : CURLPAUSE_CONT);
    }
    held = hold;
  };

  for (;;) {
    while (pause_) {
      if (finish_.WaitFor(std::chrono::milliseconds(50))) break;
    }
    if (finish_.IsSet()) break;
    if (Clock::now() - last_flush > std::chrono::milliseconds(std::max(1, o.index_update_interval) - 1)) {
      m.FlushAllSlices();
      if (!m.UpdateIndexFile(true)) verbose_.Print("Flush index file failed.\n");
      last_flush = Clock::now();
    }
    long timeout_ms = -1;
    curl_multi_timeout(multi, &timeout_ms);
    int wait_ms = timeout_ms < 0 ? 100 : static_cast<int>(std::min<long>(timeout_ms, 1000));
    if (running <= 0) wait_ms = 0;
    const auto hold_for = gate.Hold(m.DownloadedBytes());
    if (hold_for.count() > 0) {
      if (!held) hold_transfers(true);
      wait_ms = static_cast<int>(std::min<int64_t>(hold_for.count(), 100));
    } else if (held) {
      hold_transfers(false);
    }
    CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) {
      verbose_.Print("curl_multi_poll failed, code: %ld(%s).\n", static_cast<long>(mc), curl_multi_strerror(mc));
      break;
    }
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      verbose_.Print("curl_multi_perform failed, code: %ld(%s).\n", static_cast<long>(mc), curl_multi_strerror(mc));
      break;
    }
    if (running < o.thread_num) {
      ReadCompletions(multi);
      if (m.size_changed()) break;
      if (m.range_ignored()) FallBackToOneSlice(multi);
      // What the running slices leave of the limit; too little for another slice: none starts.
      const int64_t speed =
          o.max_speed == -1 ? -1 : std::min<int64_t>(o.max_speed / (running + 1), o.max_speed - SpeedInUse());
      Slice* next = !held && (o.max_speed == -1 || speed >= least_speed) ? ChooseSlice(running) : nullptr;
      if (next) {
        next->set_status(SliceStatus::Assigned);
        const int64_t cache = std::min<int64_t>(cache_per_slice,
                                                std::max<int64_t>(0, o.disk_cache_size - m.cache_pool().handed_out()));
        Result r = next->Start(multi, cache, speed);
        speed_given_[next] = speed;
        if (r != Result::SUCCESSED) {
          verbose_.Print("Slice<%d> start downloading failed: %s.\n", next->index(), GetResultString(r));
          next->set_status(SliceStatus::Failed);
          next->AddFailure();
          if (running == 0) running = 1;
        } else {
          curl_multi_perform(multi, &running);
          verbose_.Print("Slice<%d> start downloading.\n", next->index());
        }
      }
    }
    // A transfer that ended inside the last curl_multi_perform is still marked downloading
    // until its completion message is read; go round once more instead of losing it.
    if (running <= 0 && !pause_ && !AnySliceTransferring()) break;
  }

  verbose_.Print("Downloading end.\n");
  Result r = m.FinishDownloadProgress(true, multi);
  free_multi();
  state_ = kNotDownloading;
  if (r != Result::SUCCESSED && stop_) r = Result::CANCELED;
  if (r == Result::SUCCESSED) verbose_.Print("All success!\n");
  return r;
}

int64_t EntryHandler::SpeedInUse() const {
  int64_t sum = 0;
  for (const auto& s : manager_->slices()) {
    if (s->status() != SliceStatus::Downloading || !s->easy()) continue;
    const auto it = speed_given_.find(s.get());
    if (it != speed_given_.end() && it->second > 0) sum += it->second;
  }
  return sum;
}

bool EntryHandler::AnySliceTransferring() const {
  for (const auto& s : manager_->slices()) {
    if (s->status() == SliceStatus::Downloading && s->easy()) return true;
  }
  return false;
}

void EntryHandler::ReadCompletions(CURLM* multi) {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Slice* s = manager_->FindByHandle(msg->easy_handle);
    if (!s) {
      curl_multi_remove_handle(multi, msg->easy_handle);
      continue;
    }
    s->OnTransferDone(msg->data.result);
    s->Stop(multi);
  }
}

Slice* EntryHandler::ChooseSlice(int running) {
  const Options& o = options_;
  SliceManager& m = *manager_;
  for (const auto& s : m.slices()) {
    if (s->status() == SliceStatus::Waiting) return s.get();
  }
  for (const auto& s : m.slices()) {
    if (s->status() == SliceStatus::Failed && s->failed_times() < o.slice_retry_times) {
      verbose_.Print("Re-download slice<%d>.\n", s->index());
      return s.get();
    }
  }
  Slice* largest = nullptr;
  for (const auto& s : m.slices()) {
    if (s->status() == SliceStatus::Downloading && (!largest || s->Remaining() > largest->Remaining())) {
      largest = s.get();
    }
  }
  if (largest) {
    if (o.split_idle_slices && ranges_usable_ && running > 0) {
      if (Slice* piece = m.SplitRunningSlice(largest, kMinSplitPiece)) {
        verbose_.Print("Slice<%d> split, new slice<%d> [%lld~%lld].\n", largest->index(), piece->index(),
                       static_cast<long long>(piece->begin()), static_cast<long long>(piece->end()));
        return piece;
      }
    }
    return nullptr;
  }
  for (const auto& s : m.slices()) {
    if (s->status() != SliceStatus::EndedOpen) continue;
    if (m.file_size() < 0 || m.CheckDownloadResult(false) == Result::SUCCESSED) {
      s->set_status(SliceStatus::Completed);
      return nullptr;
    }
    // An open slice that ended short is fetched again, within the same retry budget as a
    // failed one, so that a server that keeps cutting the body cannot loop forever.
    s->AddFailure();
    if (s->failed_times() >= o.slice_retry_times) {
      s->set_status(SliceStatus::Failed);
      return nullptr;
    }
    verbose_.Print("Re-download slice<%d>.\n", s->index());
    return s.get();
  }
  return nullptr;
}

void EntryHandler::FallBackToOneSlice(CURLM* multi) {
  SliceManager& m = *manager_;
  verbose_.Print("Server ignores range requests, downloading the file as one slice.\n");
  for (const auto& s : m.slices()) {
    s->Stop(multi);
    s->Discard();
  }
  m.ReplaceWithSingleSlice();
  m.ClearRangeIgnored();
  ranges_usable_ = false;
  m.PrintSliceTable();
}

}  // namespace segdl
