// Owns the slices, the temporary file and the index file of one download task: plans the
// slices, loads and writes the index, checks and verifies the result, renames the file.
// The task's thread does everything; the samplers only call DownloadedBytes(), which holds
// the slice-list lock against structural changes (split, fall-back, clear).
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "segdl/cache_pool.h"
#include "segdl/index_file.h"
#include "segdl/options.h"
#include "segdl/result.h"
#include "segdl/running_digest.h"
#include "segdl/target_file.h"
#include "segdl/slice.h"
#include "segdl/target_file.h"
#include "segdl/verbose_output.h"

namespace segdl {

class SliceManager {
 public:
  SliceManager(const Options& options, const VerboseOutput& verbose, const std::string& ca_pem,
               std::string effective_url);
  ~SliceManager();

  const Options& options() const { return options_; }
  platform::Files& files() const { return files_; }
  const VerboseOutput& verbose() const { return verbose_; }
  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& effective_url() const { return effective_url_; }
  TargetFile* target_file() { return target_file_.get(); }
  CachePool& cache_pool() { return cache_pool_; }
  int64_t file_size() const { return file_size_; }
  void SetFileInfo(int64_t file_size, const std::string& content_md5);

  std::string TmpPath() const { return TempPathOf(options_.target_file_path); }
  std::string IndexPath() const { return IndexPathOf(options_.target_file_path); }

  // 0 (SUCCESSED) when a saved index and its temporary file can be resumed; otherwise the
  // reason, and the caller plans afresh.
  Result LoadExistSlice(int64_t file_size, const std::string& content_md5);
  // Creates the temporary file and plans the slices for the policy in the options.
  Result MakeSlices(bool accept_ranges);
  // Writes the index (atomically; with `sync`, the temporary file is made durable first).
  bool UpdateIndexFile(bool sync = false);
  bool FlushAllSlices();
  Result CheckDownloadResult(bool verify);
  Result FinishDownloadProgress(bool verify, CURLM* multi);
  void PrintSliceTable() const;

  // Task thread only.
  std::vector<std::unique_ptr<Slice>>& slices() { return slices_; }
  Slice* FindByHandle(CURL* easy);
  // Splits the unfinished part of `victim` (running, closed) in two halves and returns the
  // new slice covering the upper half, or nullptr when the rest is too small.
  Slice* SplitRunningSlice(Slice* victim, int64_t min_piece);
  // Replaces every slice by one slice covering the whole file (the server ignores ranges).
  void ReplaceWithSingleSlice();
  void Clear();

  // Sum of capacity and cache fill over all slices; any thread.
  int64_t DownloadedBytes() const;

  // Raised by slices whose server answered a range request with the whole file, or whose
  // answer showed a file size other than the probed one.
  void ReportRangeIgnored() { range_ignored_ = true; }
  bool range_ignored() const { return range_ignored_; }
  void ClearRangeIgnored() { range_ignored_ = false; }
  void ReportSizeChanged(int64_t seen_size);
  bool size_changed() const { return size_changed_; }

  // Slices tell the running hash (when there is one) that bytes reached the file, or that
  // the bytes they held from `from` on are dropped and will be written again. Task thread only.
  void OnSliceWritten();
  void OnSliceDiscarded(int64_t from);

 private:
  Result VerifyHash();
  // With `saved` (a resumed index's), the hash goes on from there when it fits the slices on
  // disk; otherwise it starts at offset 0 and the notice says why.
  void StartRunningDigest(const std::optional<IndexDigest>& saved = std::nullopt);
  // Where the slices, taken in file order, stop being fully on disk.
  int64_t OrderedFront() const;
  void DigestNotice(const std::string& why) const;

  const Options& options_;
  platform::Files& files_;
  const VerboseOutput& verbose_;
  const std::string& ca_pem_;
  const std::string effective_url_;
  int64_t file_size_ = -1;
  std::string content_md5_;
  std::unique_ptr<TargetFile> target_file_;
  CachePool cache_pool_;  // declared before slices_: slices give their buffers back on destruction
  std::vector<std::unique_ptr<Slice>> slices_;
  mutable std::mutex list_mu_;
  bool range_ignored_ = false;
  bool size_changed_ = false;
  std::unique_ptr<RunningDigest> digest_;
  std::optional<std::string> digest_hex_;  // the finished file's hash from digest_
};

}  // namespace segdl
