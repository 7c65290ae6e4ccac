/*
 * Carries reported events from Intake to the analytics service through one manager thread and a
 * pool of upload workers. Intake appends to a mutex-guarded list. Each round, Loop encodes and
 * stores new requests, reloads stored ones, and dispatches at most workers_ uploads at a time.
 * Workers run RunRequest and post OnSuccess or OnFailure back to the manager thread, so pending_,
 * in_flight_ and the store are only touched there. Stop first waits for a drain, then cancels,
 * joins, and sends later intake straight to the store.
 */
#include "pylora/transport_mgr.h"

#include <algorithm>

#include "base/settings.h"
#include "pylora/sdk_log.h"
#include "pylora/wire_format.h"

namespace pylora {

namespace {
// Builds the log suffix for a request; a record without "log_id" shows it empty.
std::string Describe(const PyloraRequest& r) {
  auto get = [&](const char* k) {
    auto it = r.record.find(k);
    return it == r.record.end() ? std::string() : it->second;
  };
  return fmt::format(", event_code={}, log_id={}, event_time={}, report_count={}", r.event_code, get("log_id"),
                     r.event_time_ms, r.report_count);
}
}  // namespace

TransportMgr::~TransportMgr() { Stop(); }

void TransportMgr::Start(const PyloraConfig& config, TransportOptions options) {
  // A joinable thread means a run is already going, so a second Start changes nothing.
  if (thread_.joinable()) return;
  config_ = config;
  options_ = std::move(options);
  // Empty host and zero port fall back to the settings values.
  if (options_.host.empty()) options_.host = base::settings::Get(base::settings::kAnalyticsHost);
  if (options_.port == 0) options_.port = static_cast<int>(base::settings::Get(base::settings::kAnalyticsPort));
  workers_ = options_.workers > 0 ? options_.workers : WorkerPool::DefaultSize();
  {
    // Clearing after_stop_ under intake_mu_ makes Intake queue requests again instead of writing
    // to the store.
    std::lock_guard lock(intake_mu_);
    after_stop_ = false;
  }
  {
    std::lock_guard lock(wake_mu_);
    drained_ = false;
    callbacks_.clear();
  }
  // No lock is needed here because the manager thread of this run has not started yet.
  pending_.clear();
  in_flight_.clear();
  stop_ = false;
  stopped_ = false;
  running_ = true;
  // Without this reset, the event raised by the previous Stop would abort every upload of the new
  // run.
  cancel_.Reset();
  pool_.Start(workers_);
  thread_ = std::thread([this] { Loop(); });
}

void TransportMgr::Stop() {
  if (!thread_.joinable()) return;
  // A thread cannot join itself, so a call from Loop or a callback is refused.
  if (std::this_thread::get_id() == thread_.get_id()) {
    PYLORA_ERROR(log_, "Stop called from the manager thread");
    return;
  }
  // With running_ false, Loop stops reloading from the store and RunRequest uses 500 ms time-outs.
  // The wait then lasts until Loop reports a drain or uninit_wait_ms passes; a negative value
  // counts as 0.
  running_ = false;
  {
    std::unique_lock lock(wake_mu_);
    wake_ = true;
    wake_cv_.notify_all();
    drained_cv_.wait_for(lock, std::chrono::milliseconds(std::max(0, config_.uninit_wait_ms)),
                         [this] { return drained_; });
  }
  {
    std::lock_guard lock(wake_mu_);
    // Set under wake_mu_ so Loop cannot check its wait predicate and then miss this change.
    stop_ = true;
  }
  // Raised only after the drain wait, so uploads still running are cut short instead of delaying
  // the join.
  cancel_.Raise();
  wake_cv_.notify_all();
  thread_.join();
  // Stopping the pool drops queued jobs, including retries that OnFailure submitted.
  pool_.Stop();
  in_flight_.clear();
  pending_.clear();
  {
    std::lock_guard lock(intake_mu_);
    // From here on Intake writes to the store on the caller's thread; intake_mu_ serialises those
    // writes.
    after_stop_ = true;
    if (store_) store_->ReleaseMarker();
  }
  stopped_ = true;
  started_ = false;
}

void TransportMgr::Intake(RequestPtr request) {
  std::lock_guard lock(intake_mu_);
  if (after_stop_) {
    // The manager thread is gone; the store is ours alone now.
    if (store_ && EncodeOrDrop(*request)) store_->RecordRequest(*request, false);
    return;
  }
  intake_.push_back(std::move(request));
}

bool TransportMgr::EncodeOrDrop(PyloraRequest& request) {
  // A request that already has content is not encoded again.
  if (!request.content.empty() || request.Encode(3)) return true;
  PYLORA_WARN(log_, "MakePyloraRequest FAILED. event_code: {}", request.event_code);
  return false;
}

// Each counter is loaded on its own, so the three values do not come from one instant.
TransportStats TransportMgr::stats() const { return TransportStats{delivered_.load(), failed_.load(), loaded_.load()}; }

std::filesystem::path TransportMgr::store_path() const {
  std::lock_guard lock(path_mu_);
  return store_path_;
}

// Runs on the manager thread at the start of Loop, so store_path is only filled once that thread
// gets this far. If Init fails, store_ stays null and the manager runs without storage; started_
// is set either way.
void TransportMgr::InitDB() {
  store_.reset();
  if (config_.use_storage != 0) {
    RequestStorage::UploaderFactory loaded_uploader;
    if (options_.net) {
      // The factory captures type, key and network by value; it is only set when a network was
      // given.
      loaded_uploader = [type = config_.uploader_type, key = config_.app_key, net = options_.net] {
        return MakeUploader(type, key, net);
      };
    }
    auto store = std::make_unique<RequestStorage>(options_.store_clock, std::move(loaded_uploader), log_);
    if (store->Init(config_.storage_dir, config_)) {
      std::lock_guard lock(path_mu_);
      store_path_ = store->path();
      store_ = std::move(store);
    } else {
      PYLORA_ERROR(log_, "Storage init failed");
    }
  }
  started_ = true;
}

// The swap keeps intake_mu_ held only briefly, and encoding and store writes happen outside it.
// With running_rows false, requests are only recorded and not queued; the final drain uses this.
void TransportMgr::TakeIntake(bool running_rows) {
  std::vector<RequestPtr> taken;
  {
    std::lock_guard lock(intake_mu_);
    taken.swap(intake_);
  }
  for (auto& r : taken) {
    if (!EncodeOrDrop(*r)) continue;
    if (store_) store_->RecordRequest(*r, running_rows);
    if (running_rows) pending_.push_back(std::move(r));
  }
}

void TransportMgr::Dispatch() {
  // Caps uploads at workers_. Example: workers_ 3, one in flight and 5 pending gives 2
  // submissions, leaving 3 pending.
  while (!pending_.empty() && static_cast<int>(in_flight_.size()) < workers_) {
    RequestPtr r = std::move(pending_.front());
    pending_.pop_front();
    in_flight_.push_back(r);
    pool_.Submit([this, r] { RunRequest(r); });
  }
}

void TransportMgr::Loop() {
  InitDB();
  last_load_ = std::chrono::steady_clock::now();
  while (!stop_) {
    // One transaction per round: the store's writes of this round cost one sync together.
    if (store_) store_->Begin();
    // Callbacks run first so finished uploads free their in-flight slots before this round
    // dispatches.
    RunCallbacks();
    if (running_) {
      TakeIntake(true);
      auto now = std::chrono::steady_clock::now();
      if (store_ && now - last_load_ >= options_.load_interval &&
          static_cast<int>(pending_.size()) < workers_ - static_cast<int>(in_flight_.size())) {
        last_load_ = now;
        for (auto& r : store_->LoadPendingRequests()) {
          ++loaded_;
          pending_.push_back(std::move(r));
        }
      }
    } else {
      // While stopping, new intake is still queued and sent, but nothing is reloaded, so the
      // queues can empty.
      TakeIntake(true);
    }
    Dispatch();
    if (store_) store_->Commit();
    std::unique_lock lock(wake_mu_);
    // Checked under wake_mu_ because callbacks_ is guarded by it; a drain ends the loop before
    // stop_ is set.
    if (!running_ && pending_.empty() && in_flight_.empty() && callbacks_.empty()) {
      drained_ = true;
      drained_cv_.notify_all();
      break;
    }
    // Sleeps at most one cycle; Post and Stop wake it early.
    wake_cv_.wait_for(lock, options_.cycle, [this] { return wake_ || stop_; });
    wake_ = false;
  }
  // Intake that arrived after the last round is only recorded in the store, in its own
  // transaction.
  if (store_) store_->Begin();
  TakeIntake(false);
  if (store_) store_->Commit();
}

void TransportMgr::RunRequest(const RequestPtr& request) {
  // Counted before the send, so the first attempt carries 1.
  ++request->report_count;
  bool ok = false;
  // A request without content is not sent and counts as a failure.
  if (request->content.empty()) {
    PYLORA_WARN(log_, "Run_Request: [valid]{}", Describe(*request));
  } else {
    PYLORA_INFO(log_, "Run_Request{}", Describe(*request));
    SendTimeouts timeouts;
    if (!running_) timeouts.connect = timeouts.receive = std::chrono::milliseconds(500);
    timeouts.cancel = &cancel_;
    SendResult sent = request->uploader->Send(options_.host, options_.port, request->content, timeouts);
    if (!sent.ok) {
      PYLORA_WARN(log_, "DoRequest_Failed{} {}", Describe(*request), sent.error);
    } else {
      std::string why;
      // Only an explicit -1 result is a failure; an empty or unreadable answer counts as
      // delivered.
      wire::Verdict verdict = wire::CheckResponse(sent.response, ProcessTransportKeys().process_key, &why);
      if (verdict != wire::Verdict::kSuccess) PYLORA_INFO(log_, "{}{} {}", wire::VerdictName(verdict), Describe(*request), why);
      ok = wire::Succeeded(verdict);
    }
  }
  // Results go back through Post so the in-flight list and the store stay on the manager thread.
  if (ok)
    Post([this, request] { OnSuccess(request); });
  else
    Post([this, request] { OnFailure(request); });
}

void TransportMgr::Post(std::function<void()> callback) {
  {
    std::lock_guard lock(wake_mu_);
    callbacks_.push_back(std::move(callback));
    // wake_ is set under the lock so Loop's wait predicate sees it.
    wake_ = true;
  }
  wake_cv_.notify_all();
}

void TransportMgr::RunCallbacks() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(wake_mu_);
    // Swapping lets the callbacks run without wake_mu_ held, and Post from workers is never
    // blocked by them.
    run.swap(callbacks_);
  }
  for (auto& cb : run) cb();
}

void TransportMgr::RemoveInFlight(const RequestPtr& request) {
  // Matches by pointer identity, so only this exact request is removed.
  in_flight_.erase(std::remove(in_flight_.begin(), in_flight_.end(), request), in_flight_.end());
}

void TransportMgr::OnSuccess(const RequestPtr& request) {
  ++delivered_;
  // A zero store_id is never passed to the store.
  if (store_ && request->store_id != 0) store_->DeleteRequest(request->store_id);
  RemoveInFlight(request);
  PYLORA_INFO(log_, "Request_Succeed{}", Describe(*request));
}

void TransportMgr::OnFailure(const RequestPtr& request) {
  ++failed_;
  // The count is written into the record and the request is encoded again, so the next frame
  // carries it.
  request->record["report_count"] = std::to_string(request->report_count);
  request->Encode();
  // Attempts 1 and 2 are retried at once and keep their in-flight slot. After attempt 3, the
  // request leaves the in-flight list and is marked failed in the store.
  if (request->report_count < 3) {
    if (store_ && request->store_id != 0) store_->UpdateRequest(*request);
    pool_.Submit([this, request] { RunRequest(request); });
  } else {
    RemoveInFlight(request);
    if (store_ && request->store_id != 0) store_->UpdateFailedRequest(*request);
  }
  PYLORA_INFO(log_, "Request_Failed{}", Describe(*request));
}

}  // namespace pylora
