/*
 * Downloader methods serialize on mu_, which guards options_ and the current handler. start checks
 * that no task is running and that the URL and target path are valid, then creates a new
 * EntryHandler that takes over the old one. When a task is running or an input is rejected,
 * Immediate returns a future that is already settled and calls the result callback. The setters
 * refuse changes while a task is running. The destructor stops and joins the last handler.
 */
#include "segdl/downloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "segdl/entry_handler.h"
#include "segdl/head_refusals.h"
#include "segdl/target_path.h"

namespace segdl {
namespace {

// curl_global_init runs once per process, however many Downloaders are constructed.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// The result callback runs on the async task's thread, not the caller's, and the future becomes
// ready only after the callback returns.
std::shared_future<Result> Immediate(Result r, ResultFunctor functor) {
  return std::async(std::launch::async, [r, functor = std::move(functor)] {
           if (functor) functor(r);
           return r;
         }).share();
}

}  // namespace

Downloader::Downloader(Options options)
    : options_(std::move(options)), head_refusals_(std::make_shared<HeadRefusals>()) {
  InitCurlOnce();
}

// The handler is taken out under the lock but stopped and joined after the lock is released, so a
// long teardown does not block other callers of mu_.
Downloader::~Downloader() {
  std::shared_ptr<EntryHandler> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handler = std::move(handler_);
  }
  if (handler) {
    handler->Stop();
    handler->Join();
  }
}

// A finished handler stays in handler_ but counts as idle, so start and the setters may proceed.
bool Downloader::RunningLocked() const { return handler_ && handler_->state() != EntryHandler::kNotDownloading; }

std::shared_future<Result> Downloader::start(const std::string& url, const std::string& target_file_path,
                                             ResultFunctor result_functor, ProgressFunctor progress_functor,
                                             SpeedFunctor speed_functor) {
  std::lock_guard<std::mutex> lock(mu_);
  if (RunningLocked()) return Immediate(Result::ALREADY_DOWNLOADING, std::move(result_functor));
  options_.result_functor = std::move(result_functor);
  options_.progress_functor = std::move(progress_functor);
  options_.speed_functor = std::move(speed_functor);
  std::string trimmed(base::Trim(url, base::kWhitespace));
  if (trimmed.empty()) return Immediate(Result::INVALID_URL, options_.result_functor);
  std::optional<std::string> path = NormalizeTargetPath(target_file_path);
  if (!path) return Immediate(Result::INVALID_TARGET_FILE_PATH, options_.result_functor);
  options_.url = std::move(trimmed);
  options_.target_file_path = std::move(*path);
  // The old handler becomes `previous`, so the new task joins its thread before touching any
  // files.
  handler_ = std::make_shared<EntryHandler>(options_, std::move(handler_), head_refusals_);
  return handler_->future();
}

void Downloader::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (handler_) handler_->Stop();
}

void Downloader::pause() {
  std::lock_guard<std::mutex> lock(mu_);
  if (handler_) handler_->Pause();
}

void Downloader::resume() {
  std::lock_guard<std::mutex> lock(mu_);
  if (handler_) handler_->Resume();
}

Result Downloader::setThreadNum(int32_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (RunningLocked()) return Result::ALREADY_DOWNLOADING;
  // For example, 0 or 101 returns INVALID_THREAD_NUM and leaves thread_num unchanged.
  if (n < 1 || n > 100) return Result::INVALID_THREAD_NUM;
  options_.thread_num = n;
  return Result::SUCCESSED;
}

Result Downloader::SetOptions(const Options& options) {
  std::lock_guard<std::mutex> lock(mu_);
  if (RunningLocked()) return Result::ALREADY_DOWNLOADING;
  // The URL and target path are saved and restored around the assignment, so only start can change
  // them.
  std::string url = std::move(options_.url);
  std::string path = std::move(options_.target_file_path);
  options_ = options;
  options_.url = std::move(url);
  options_.target_file_path = std::move(path);
  return Result::SUCCESSED;
}

Options Downloader::options() const {
  std::lock_guard<std::mutex> lock(mu_);
  return options_;
}

bool Downloader::IsDownloading() const {
  std::lock_guard<std::mutex> lock(mu_);
  return RunningLocked();
}

}  // namespace segdl
