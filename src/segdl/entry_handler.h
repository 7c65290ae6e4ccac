// One download task: probe, plan or resume, transfer loop, completion. It runs on its own
// thread from construction; Stop, Pause and Resume may be called from any thread. The
// destructor waits for the thread, so drop a handler only after Stop (or its end).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "segdl/file_info.h"
#include "segdl/finish_event.h"
#include "segdl/options.h"
#include "segdl/result.h"
#include "segdl/verbose_output.h"

namespace segdl {

class SliceManager;
class Slice;
class ProgressHandler;
class SpeedHandler;
class HeadRefusals;

class EntryHandler {
 public:
  enum State : int32_t { kNotDownloading = 0, kDownloading = 1, kPaused = 2 };

  // Starts the task on a new thread. `previous` (may be null) is a handler of the same
  // Downloader that was stopped; the new task waits for it to end before touching files.
  // `head_refusals` (may be null) names the servers known to refuse HEAD; the task adds to it.
  EntryHandler(Options options, std::shared_ptr<EntryHandler> previous,
               std::shared_ptr<HeadRefusals> head_refusals = nullptr);
  ~EntryHandler();
  EntryHandler(const EntryHandler&) = delete;
  EntryHandler& operator=(const EntryHandler&) = delete;

  std::shared_future<Result> future() const { return future_; }
  int32_t state() const { return state_.load(); }
  bool has_slice_manager() const { return has_slice_manager_.load(); }

  void Stop();
  void Pause();
  void Resume();
  // Waits for the task's thread to end.
  void Join();

 private:
  void Main();
  Result Run();
  // One probe, a HEAD request or (`with_head` false) a GET cut off after its header;
  // *head_refused tells whether a failed HEAD looks refused (405, 501, no answer at all).
  bool Probe(FileInfo* info, bool with_head, bool* head_refused);
  Result CreateEmptyTarget(const FileInfo& info);
  Result TransferLoop();
  void ReadCompletions(CURLM* multi);
  bool AnySliceTransferring() const;
  Slice* ChooseSlice(int running);
  // Sum of the speed limits handed to the slices that are transferring now.
  int64_t SpeedInUse() const;
  void FallBackToOneSlice(CURLM* multi);
  static int ProbeProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  const Options options_;
  const VerboseOutput verbose_;
  std::string ca_pem_;
  std::shared_ptr<EntryHandler> previous_;
  std::shared_ptr<HeadRefusals> head_refusals_;
  std::unordered_map<const Slice*, int64_t> speed_given_;  // limit each slice was started with

  std::atomic<bool> stop_{false};
  std::atomic<bool> pause_{false};
  std::atomic<int32_t> state_{kDownloading};
  std::atomic<bool> has_slice_manager_{false};
  FinishEvent finish_;

  CURL* probe_ = nullptr;
  std::shared_ptr<SliceManager> manager_;
  std::unique_ptr<ProgressHandler> progress_;
  std::unique_ptr<SpeedHandler> speed_;
  std::mutex multi_mu_;  // guards multi_ against Stop's wake-up while the loop frees it
  CURLM* multi_ = nullptr;
  bool ranges_usable_ = true;

  std::promise<Result> promise_;
  std::shared_future<Result> future_;
  std::thread thread_;
};

}  // namespace segdl
