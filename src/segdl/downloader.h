// segdl::Downloader fetches one file over HTTP or HTTPS in parallel byte-range slices into a
// pre-sized "<target>.segdl" file, keeps "<target>.efdindex" so that an interrupted
// download resumes from the bytes on disk, checks the result and renames it to the target.
//
// One task at a time per Downloader; the object can be reused once a task has ended.
// Thread-safety: every method may be called from any thread. Callbacks run on the task's
// thread (result, verbose) or its sampler threads (progress, speed) and must not call back
// into the Downloader's start() or destructor.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "segdl/options.h"
#include "segdl/result.h"

namespace segdl {

class EntryHandler;
class HeadRefusals;

class Downloader {
 public:
  explicit Downloader(Options options = {});
  // Stops a running task and waits for its thread to end.
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Starts downloading `url` to `target_file_path` (UTF-8). Empty callbacks disable their
  // feature (no sampler thread without progress or speed callback). While a task runs, an
  // empty URL or an invalid target path, the future holds ALREADY_DOWNLOADING, INVALID_URL
  // or INVALID_TARGET_FILE_PATH at once and result_functor is called with it; otherwise it
  // becomes ready when the task ends.
  std::shared_future<Result> start(const std::string& url, const std::string& target_file_path,
                                   ResultFunctor result_functor = {}, ProgressFunctor progress_functor = {},
                                   SpeedFunctor speed_functor = {});

  // Ends the running task with CANCELED after saving its index; returns at once.
  void stop();
  // Hold and continue the transfers; only once the task has planned its slices.
  void pause();
  void resume();

  // Parallel slices, 1..100. ALREADY_DOWNLOADING while a task runs, INVALID_THREAD_NUM out
  // of range, else SUCCESSED.
  Result setThreadNum(int32_t n);
  // Replaces every option except url and target path (set by start). ALREADY_DOWNLOADING
  // while a task runs.
  Result SetOptions(const Options& options);
  Options options() const;

  // True from start() until the task's transfers have ended or stop() was called.
  bool IsDownloading() const;

 private:
  bool RunningLocked() const;

  mutable std::mutex mu_;
  Options options_;
  std::shared_ptr<EntryHandler> handler_;
  const std::shared_ptr<HeadRefusals> head_refusals_;
};

}  // namespace segdl
