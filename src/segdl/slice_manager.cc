/*
 * Owns the ordered slice list of one download, the temporary target file the slices write into,
 * and an optional running hash that follows the bytes on disk. A download either resumes from an
 * index file through LoadExistSlice or plans new slices through MakeSlices. Both then start the
 * running digest, which each Slice moves forward through OnSliceWritten and rolls back through
 * OnSliceDiscarded. UpdateIndexFile saves the layout and hash state for a later resume, and
 * FinishDownloadProgress stops every slice, checks size and hash, and renames the temporary file
 * to the target. The list has to stay sorted by begin, since OrderedFront walks it in list order.
 */
#include "segdl/slice_manager.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <cerrno>

#include "base/text.h"
#include "base/disk_space.h"
#include "platform/fresh_files.h"
#include "segdl/file_info.h"
#include "segdl/index_file.h"

namespace segdl {
namespace {

// Automatic slicing cuts files above 15 MiB into 10 MiB pieces; a smaller file gets one closed
// slice of its own size.
constexpr int64_t kAutoSliceThreshold = 15 * 1024 * 1024;
constexpr int64_t kAutoSliceSize = 10 * 1024 * 1024;

}  // namespace

// files_ is the caller's file layer when the options give one and the platform default otherwise;
// the cache pool is sized by disk_cache_size.
SliceManager::SliceManager(const Options& options, const VerboseOutput& verbose, const std::string& ca_pem,
                           std::string effective_url)
    : options_(options),
      files_(options.files ? *options.files : platform::DefaultFiles()),
      verbose_(verbose),
      ca_pem_(ca_pem),
      effective_url_(std::move(effective_url)),
      cache_pool_(options.disk_cache_size) {}

// Clear drops the digest before the slices and the file it follows.
SliceManager::~SliceManager() { Clear(); }

namespace {
// These names are what the index stores as the digest kind, and StartRunningDigest compares a
// saved kind against them.
const char* HashKindName(base::HashKind kind) {
  switch (kind) {
    case base::HashKind::kMd5: return "md5";
    case base::HashKind::kCrc32: return "crc32";
    case base::HashKind::kSha1: return "sha1";
    case base::HashKind::kSha256: return "sha256";
  }
  return "";
}
}  // namespace

void SliceManager::DigestNotice(const std::string& why) const {
  verbose_.Print("%s.\n", why.c_str());
  // Each notice is logged and, when a notice functor is set, also handed to the caller.
  if (options_.digest_notice_functor) options_.digest_notice_functor(why);
}

void SliceManager::StartRunningDigest(const std::optional<IndexDigest>& saved) {
  // The earlier digest and its finished hex are dropped first, so every early return below leaves
  // no running hash.
  digest_.reset();
  digest_hex_.reset();
  std::optional<base::HashKind> kind =
      options_.running_hash_type ? HashKindOf(*options_.running_hash_type) : std::nullopt;
  // A hash type HashKindOf does not know, a size that is unknown or 0, or no target file all mean
  // no running hash.
  if (!kind || file_size_ <= 0 || !target_file_) return;
  // Only a hash somebody uses is computed: the caller's digest_functor, or the check of the
  // finished file against a given hash or the server's Content-MD5.
  const bool checked = options_.hash_verify_policy == HashVerifyPolicy::kAlways &&
                       (!options_.hash_value.empty() || (options_.content_md5_check && !content_md5_.empty()));
  if (!options_.digest_functor && !checked) return;
  std::optional<RunningDigest::ResumePoint> resume;
  // A saved state is resumed only if its kind matches, its offset is not past the gap-free bytes
  // on disk, and the hasher accepts it; each mismatch logs why, and the hash then starts from 0.
  if (saved) {
    const int64_t front = OrderedFront();
    std::optional<base::Hasher> hasher;
    if (saved->kind != HashKindName(*kind)) {
      DigestNotice("Running hash starts over: the index holds a " + saved->kind + " state, not " + HashKindName(*kind));
    } else if (saved->offset > front) {
      DigestNotice("Running hash starts over: its saved offset " + std::to_string(saved->offset) +
                   " is past the bytes on disk (" + std::to_string(front) + ")");
    } else if (!(hasher = base::Hasher::RestoreState(*kind, saved->state, saved->offset))) {
      DigestNotice("Running hash starts over: the saved state does not fit its offset");
    } else {
      verbose_.Print("Running hash goes on from offset %lld.\n", static_cast<long long>(saved->offset));
      resume = RunningDigest::ResumePoint{saved->offset, std::move(*hasher)};
    }
  }
  // Calling OnSliceWritten right after creation moves the hash up to the current ordered front,
  // for example from a resumed offset to the bytes already on disk.
  digest_ = std::make_unique<RunningDigest>(*kind, target_file_->path(), files_, std::move(resume));
  OnSliceWritten();
}

// Returns the length of the file's prefix that is on disk without gaps. Example: [0-9] with
// capacity 10, [10-19] with capacity 4 and [20-29] with capacity 10 give 14, and the third slice
// is never reached. Cached bytes do not count, and an open slice ends the walk after its capacity
// is added.
int64_t SliceManager::OrderedFront() const {
  int64_t front = 0;
  for (const auto& s : slices_) {
    if (s->begin() != front) break;
    front = s->begin() + s->capacity();
    if (s->end() == -1 || front != s->end() + 1) break;
  }
  return front;
}

void SliceManager::OnSliceWritten() {
  // Every write walks the list again and moves the digest to the new front.
  if (digest_) digest_->Advance(OrderedFront());
}

void SliceManager::OnSliceDiscarded(int64_t from) {
  if (digest_) digest_->DiscardFrom(from);
}

// This has to come before MakeSlices, which sizes the file and plans the slices from file_size_.
void SliceManager::SetFileInfo(int64_t file_size, const std::string& content_md5) {
  file_size_ = file_size;
  content_md5_ = content_md5;
}

Result SliceManager::LoadExistSlice(int64_t file_size, const std::string& content_md5) {
  // An index write that failed and could not remove its fresh file left it beside the index.
  platform::RemoveStaleFreshFiles(files_, IndexPath());
  std::string bytes;
  // A missing or unreadable index gives OPEN_INDEX_FILE_FAILED before any content is looked at.
  if (!files_.ReadWholeFile(IndexPath(), &bytes).ok()) return Result::OPEN_INDEX_FILE_FAILED;
  if (bytes.size() < kIndexMagic.size() || std::string_view(bytes).substr(0, kIndexMagic.size()) != kIndexMagic) {
    return Result::INVALID_INDEX_FORMAT;
  }
  IndexParse parsed = ParseIndex(bytes);
  if (!parsed.ok) {
    verbose_.Print("Load exist slice exception: %s.\n", parsed.error.c_str());
    return Result::INVALID_INDEX_FORMAT;
  }
  const IndexData& d = parsed.data;
  // A negative tmp_file_expired_time turns the age check off; otherwise an index written more than
  // that many seconds ago is refused.
  if (options_.tmp_file_expired_time >= 0 &&
      static_cast<int64_t>(std::time(nullptr)) - d.update_time > options_.tmp_file_expired_time) {
    return Result::TMP_FILE_EXPIRED;
  }
  if (d.file_size != file_size) {
    verbose_.Print("File size has changed, tmp file expired: %lld -> %lld.\n", static_cast<long long>(d.file_size),
                   static_cast<long long>(file_size));
    return Result::TMP_FILE_EXPIRED;
  }
  // The Content-MD5 values are compared ignoring case, and a difference counts only when
  // content_md5_check is on.
  if (!base::EqualsIgnoreCase(d.content_md5, content_md5) && options_.content_md5_check) {
    verbose_.Print("Content md5 has changed, tmp file expired: %s -> %s.\n", d.content_md5.c_str(),
                   content_md5.c_str());
    return Result::TMP_FILE_EXPIRED;
  }
  // Only the temporary file that belongs to this target is ever resumed into, whatever
  // path an index names.
  if (d.target_tmp_file_path.empty() || d.target_tmp_file_path != TmpPath()) return Result::TMP_FILE_CANNOT_RW;
  auto file = std::make_unique<TargetFile>(files_, d.target_tmp_file_path);
  // ENOENT or EACCES is reported as TMP_FILE_CANNOT_RW, and any other open error as
  // OPEN_TMP_FILE_FAILED.
  if (int error = 0; !file->Open(&error)) {
    return error == ENOENT || error == EACCES ? Result::TMP_FILE_CANNOT_RW : Result::OPEN_TMP_FILE_FAILED;
  }
  // MakeSlices creates the temp file at full size, so any other length means it is not the file
  // the index describes.
  if (file->Length() != d.file_size) return Result::TMP_FILE_SIZE_ERROR;
  if (d.url != options_.url) return Result::URL_DIFFERENT;
  // A different redirect target refuses the resume only when redirected_url_check is on.
  if (d.redirect_url != effective_url_ && options_.redirected_url_check) return Result::REDIRECT_URL_DIFFERENT;
  if (!SliceLayoutIsSound(d)) {
    verbose_.Print("Load exist slice exception: %s.\n", "slices do not tile the file");
    return Result::INVALID_INDEX_FORMAT;
  }
  {
    // The slices and the opened file are swapped in together under list_mu_, and each Slice
    // constructor marks a full closed range Completed.
    std::lock_guard<std::mutex> lock(list_mu_);
    slices_.clear();
    for (const IndexSlice& s : d.slices) {
      slices_.push_back(std::make_unique<Slice>(this, s.index, s.begin, s.end, s.capacity));
    }
    target_file_ = std::move(file);
  }
  file_size_ = file_size;
  content_md5_ = content_md5;
  // A state the parser could not read, or no state while bytes are already on disk, is announced
  // before StartRunningDigest starts the hash from 0.
  if (!parsed.digest_error.empty()) {
    DigestNotice("Running hash starts over: the index's running_digest is unusable (" + parsed.digest_error + ")");
  } else if (!d.running_digest && OrderedFront() > 0 && options_.running_hash_type) {
    DigestNotice("Running hash starts over: the index holds no hash state");
  }
  StartRunningDigest(d.running_digest);
  verbose_.Print("Load exist slice success.\n");
  PrintSliceTable();
  return Result::SUCCESSED;
}

Result SliceManager::MakeSlices(bool accept_ranges) {
  {
    // Any earlier layout is dropped, and the target becomes the temp path of this download.
    std::lock_guard<std::mutex> lock(list_mu_);
    slices_.clear();
    target_file_ = std::make_unique<TargetFile>(files_, TmpPath());
  }
  if (file_size_ > 0) {
    // A file that cannot fit fails before anything is allocated. The blocks of an earlier
    // temporary file of this target are reused.
    int64_t existing = 0;
    const int64_t reusable = files_.FileSize(TmpPath(), &existing).ok() ? existing : 0;
    const std::optional<int64_t> available = base::AvailableBytesFor(TmpPath());
    // Example: a 100 MB file with a 40 MB temp file left from before needs 60 MB free. When free
    // space cannot be found, the check is skipped.
    if (available && file_size_ - std::min(reusable, file_size_) > *available) {
      verbose_.Print("Not enough disk space: file size %lld, free %lld.\n", static_cast<long long>(file_size_),
                     static_cast<long long>(*available));
      return Result::INSUFFICIENT_DISK_SPACE;
    }
  }
  int error = 0;
  // An unknown size (-1) creates an empty file.
  if (!target_file_->Create(file_size_ < 0 ? 0 : file_size_, &error)) {
    verbose_.Print("Create target file failed, GLE: %d.\n", error);
    return Result::CREATE_TARGET_FILE_FAILED;
  }
  std::vector<std::unique_ptr<Slice>> planned;
  if (file_size_ >= 0 && accept_ranges) {
    int64_t slice_size = 0;
    switch (options_.slice_policy) {
      case SlicePolicy::kAutomatic:
        // Example: a 40 MiB file gets four 10 MiB slices, and a 12 MiB file gets one 12 MiB slice.
        slice_size = file_size_ > kAutoSliceThreshold ? kAutoSliceSize : file_size_;
        break;
      case SlicePolicy::kFixedSize:
        slice_size = options_.slice_policy_value;
        break;
      case SlicePolicy::kFixedCount:
        // A count below 1 gives size 0; otherwise the division rounds down and the remainder goes
        // to the last slice.
        slice_size = options_.slice_policy_value < 1 ? 0 : file_size_ / options_.slice_policy_value;
        break;
      default:
        break;
    }
    // A size of 0, for example for an empty file, leaves the plan without any slices.
    if (slice_size > 0) {
      int64_t begin = 0;
      for (int32_t k = 1;; ++k) {
        // Example: 100 bytes with a fixed count of 3 give size 33, so the slices are [0-32] and
        // [33-65], then k reaches 3 and the last one is stretched to [66-99].
        int64_t end = std::min(begin + slice_size, file_size_) - 1;
        if (options_.slice_policy == SlicePolicy::kFixedCount && k == options_.slice_policy_value) end = file_size_ - 1;
        planned.push_back(std::make_unique<Slice>(this, k, begin, end, 0));
        if (end >= file_size_ - 1) break;
        begin = end + 1;
      }
    }
  } else {
    // Without ranges or a known size there is one open slice, index 0, read from offset 0 to the
    // end of the stream.
    planned.push_back(std::make_unique<Slice>(this, 0, 0, -1, 0));
  }
  {
    std::lock_guard<std::mutex> lock(list_mu_);
    slices_ = std::move(planned);
  }
  // No saved state is passed, so the running hash starts at offset 0.
  StartRunningDigest();
  PrintSliceTable();
  return Result::SUCCESSED;
}

bool SliceManager::UpdateIndexFile(bool sync) {
  const std::string path = IndexPath();
  // With no target path or no temp file there is nothing to resume into, so no index is written.
  if (options_.target_file_path.empty() || !target_file_) return false;
  // With sync the temp file is synced before the index is written, so the index does not claim
  // bytes the disk may not hold yet.
  if (sync) target_file_->Sync();
  IndexData d;
  d.content_md5 = content_md5_;
  d.file_size = file_size_;
  d.redirect_url = effective_url_;
  d.target_tmp_file_path = target_file_->path();
  d.update_time = static_cast<int64_t>(std::time(nullptr));
  d.url = options_.url;
  for (const auto& s : slices_) d.slices.push_back({s->index(), s->begin(), s->end(), s->capacity()});
  // The hash's state covers bytes below the front, which the slices above claim as written.
  if (digest_) {
    if (std::optional<RunningDigest::SavedState> saved = digest_->Saved()) {
      d.running_digest = IndexDigest{HashKindName(digest_->kind()), saved->offset, std::move(saved->state)};
    }
  }
  // The index is replaced atomically, and only a sync call also makes it durable.
  const platform::FileStatus written = files_.WriteFileAtomically(
      path, SerializeIndex(d), sync ? platform::Durability::kSyncFile : platform::Durability::kNoSync);
  if (!written.ok()) verbose_.Print("Index file not written: %s.\n", written.message.c_str());
  return written.ok();
}

bool SliceManager::FlushAllSlices() {
  bool ok = true;
  // FlushCache runs before the &&, so every slice is flushed even after an earlier one failed.
  for (const auto& s : slices_) ok = s->FlushCache() && ok;
  return ok;
}

int64_t SliceManager::DownloadedBytes() const {
  std::lock_guard<std::mutex> lock(list_mu_);
  int64_t sum = 0;
  // Cached bytes count as downloaded.
  for (const auto& s : slices_) sum += s->capacity() + s->cache_fill();
  return sum;
}

// With an unknown size the result stays NOT_CLEARLY_RESULT unless a hash check decides it.
Result SliceManager::CheckDownloadResult(bool verify) {
  Result so_far = Result::NOT_CLEARLY_RESULT;
  if (file_size_ >= 0) {
    int64_t sum = DownloadedBytes();
    // Example: a 1000-byte file with 990 bytes on disk and in caches fails here.
    if (sum != file_size_) {
      verbose_.Print("Slices total size(%lld) not qualified(%lld).\n", static_cast<long long>(sum),
                     static_cast<long long>(file_size_));
      return Result::SLICE_DOWNLOAD_FAILED;
    }
    so_far = Result::SUCCESSED;
  }
  if (!verify) return so_far;
  // kOnlyWhenSizeUnknown checks only downloads whose size was unknown, where the byte count above
  // could not decide.
  const bool policy_applies =
      options_.hash_verify_policy == HashVerifyPolicy::kAlways ||
      (options_.hash_verify_policy == HashVerifyPolicy::kOnlyWhenSizeUnknown && file_size_ < 0);
  // An expected value comes from hash_value or, with content_md5_check on, from the server's
  // Content-MD5.
  const bool have_expected = !options_.hash_value.empty() || (options_.content_md5_check && !content_md5_.empty());
  if (!policy_applies || !have_expected) return so_far;
  return VerifyHash();
}

Result SliceManager::VerifyHash() {
  std::string expected;
  base::HashKind kind = base::HashKind::kMd5;
  // A caller's hash_value wins over Content-MD5, and its hash_type has to name a known kind.
  if (!options_.hash_value.empty()) {
    verbose_.Print("Start calculate temp file hash.\n");
    std::optional<base::HashKind> k = HashKindOf(options_.hash_type);
    if (!k) {
      verbose_.Print("Calculate temp file hash failed.\n");
      return Result::CALCULATE_HASH_FAILED;
    }
    kind = *k;
    expected = options_.hash_value;
  } else {
    verbose_.Print("Start calculate temp file md5.\n");
    // Content-MD5 is converted to hex, and if that fails the header text is compared as it stands.
    expected = ContentMd5ToHex(content_md5_).value_or(content_md5_);
  }
  std::optional<std::string> actual;
  // The running hash's result is reused when it has the same kind; otherwise the whole temp file
  // is read and hashed.
  if (digest_hex_ && digest_ && digest_->kind() == kind) {
    actual = digest_hex_;
  } else if (target_file_) {
    actual = target_file_->Hash(kind);
  }
  const bool md5_of_server = options_.hash_value.empty();
  if (!actual) {
    verbose_.Print(md5_of_server ? "Calculate temp file md5 failed.\n" : "Calculate temp file hash failed.\n");
    return Result::CALCULATE_HASH_FAILED;
  }
  verbose_.Print(md5_of_server ? "Temp file md5: %s.\n" : "Temp file hash: %s.\n", actual->c_str());
  // Hex digits are compared ignoring case.
  if (base::EqualsIgnoreCase(*actual, expected)) {
    verbose_.Print("Hash check passed.\n");
    return Result::SUCCESSED;
  }
  verbose_.Print("Hash check not pass.\n");
  return Result::HASH_VERIFY_NOT_PASS;
}

Result SliceManager::FinishDownloadProgress(bool verify, CURLM* multi) {
  verbose_.Print("Start flushing cache to disk.\n");
  Result stop_result = Result::SUCCESSED;
  // Stopping a slice flushes or discards its cache by policy; the last failing result is the one
  // returned.
  for (const auto& s : slices_) {
    Result r = s->Stop(multi);
    if (r != Result::SUCCESSED) stop_result = r;
  }
  // A size change reported by any slice overrides every other result.
  if (size_changed_) {
    // The bytes on disk may come from two versions of the file; nothing of them is kept.
    files_.Remove(IndexPath());
    return Result::SLICE_DOWNLOAD_FAILED;
  }
  // The index is saved before the checks that may fail, so a later run can resume; a failed write
  // is only logged.
  if (!UpdateIndexFile()) verbose_.Print("Flush index file failed.\n");
  if (stop_result != Result::SUCCESSED) return stop_result;
  // The running hash is finished only when every byte is there, so a partial file never yields a
  // digest.
  if (digest_ && CheckDownloadResult(false) == Result::SUCCESSED) {
    digest_hex_ = digest_->Finish(file_size_);
    if (!digest_hex_) verbose_.Print("Running hash failed; the file is hashed again if needed.\n");
  }
  if (verify) {
    Result r = CheckDownloadResult(true);
    if (r != Result::SUCCESSED) return r;
  }
  int error = 0;
  if (!target_file_ || !target_file_->Rename(options_.target_file_path, &error)) {
    verbose_.Print("Rename file failed, GLE: %u, %s => %s.\n", static_cast<unsigned>(error), TmpPath().c_str(),
                   options_.target_file_path.c_str());
    return Result::RENAME_TMP_FILE_FAILED;
  }
  // Once the target exists the index is of no use, and failing to remove it is only logged.
  if (!files_.Remove(IndexPath()).ok()) verbose_.Print("Remove index file failed.\n");
  verbose_.Print("Flush cache to disk successful.\n");
  if (options_.digest_functor && digest_) {
    // Without a running result (a read failed) the renamed file is hashed the usual way.
    std::optional<std::string> hex = digest_hex_;
    if (!hex) hex = HashFile(files_, options_.target_file_path, digest_->kind());
    if (hex) options_.digest_functor(*hex);
  }
  return Result::SUCCESSED;
}

void SliceManager::PrintSliceTable() const {
  for (const auto& s : slices_) {
    // An open slice prints its end as -1 and a * in place of a length.
    if (s->end() == -1) {
      verbose_.Print("<%d> [%lld~%lld] (*), Disk: %lld, Buffer: %lld\r\n", s->index(), static_cast<long long>(s->begin()),
                     static_cast<long long>(s->end()), static_cast<long long>(s->capacity()),
                     static_cast<long long>(s->cache_fill()));
    } else {
      verbose_.Print("<%d> [%lld~%lld] (%lld), Disk: %lld, Buffer: %lld\r\n", s->index(),
                     static_cast<long long>(s->begin()), static_cast<long long>(s->end()),
                     static_cast<long long>(s->end() - s->begin() + 1), static_cast<long long>(s->capacity()),
                     static_cast<long long>(s->cache_fill()));
    }
  }
}

// Linear search; a handle that no slice owns gives null.
Slice* SliceManager::FindByHandle(CURL* easy) {
  for (const auto& s : slices_) {
    if (s->easy() == easy) return s.get();
  }
  return nullptr;
}

// Cuts the unreceived tail of a running closed slice in half and returns the new slice, which is
// not started here, or returns null.
Slice* SliceManager::SplitRunningSlice(Slice* victim, int64_t min_piece) {
  if (!victim || victim->end() == -1) return nullptr;
  // next counts cached bytes too, since they are already received.
  const int64_t next = victim->begin() + victim->capacity() + victim->cache_fill();
  const int64_t remaining = victim->end() - next + 1;
  // Example: slice 0-999 with capacity 200 and fill 100 has next 300 and remaining 700; with
  // min_piece 300, mid is 650, the victim becomes 0-649 and the new piece is 650-999. With
  // min_piece 400 nothing is split.
  if (remaining < 2 * min_piece) return nullptr;
  const int64_t mid = next + remaining / 2;
  int32_t index = 0;
  // The new index is one above the highest in the list, so it repeats none in use.
  for (const auto& s : slices_) index = std::max(index, s->index());
  auto piece = std::make_unique<Slice>(this, index + 1, mid, victim->end(), 0);
  Slice* raw = piece.get();
  std::lock_guard<std::mutex> lock(list_mu_);
  // The shrunk end makes the victim's OnData stop at mid - 1.
  victim->ShrinkEnd(mid - 1);
  auto it = std::find_if(slices_.begin(), slices_.end(), [victim](const auto& s) { return s.get() == victim; });
  // The piece goes right after its victim to keep the list sorted by begin for OrderedFront; a
  // victim not in the list gets the piece at the end.
  slices_.insert(it == slices_.end() ? it : std::next(it), std::move(piece));
  return raw;
}

// Every slice and its bytes are dropped for one closed slice over the whole file, and the digest
// is told that everything from offset 0 is gone.
void SliceManager::ReplaceWithSingleSlice() {
  {
    std::lock_guard<std::mutex> lock(list_mu_);
    slices_.clear();
    slices_.push_back(std::make_unique<Slice>(this, 1, 0, file_size_ - 1, 0));
  }
  OnSliceDiscarded(0);
}

// The size seen is not kept; only the flag matters, and FinishDownloadProgress checks it.
void SliceManager::ReportSizeChanged(int64_t /*seen_size*/) { size_changed_ = true; }

void SliceManager::Clear() {
  // The digest goes first, while the slices and the target file still exist.
  digest_.reset();
  std::lock_guard<std::mutex> lock(list_mu_);
  slices_.clear();
  target_file_.reset();
}

}  // namespace segdl
