// The transport manager moves events from Report to the analytics service: it takes requests
// in, encodes them, records them in the event store, hands them to a small pool of upload workers, applies
// the retry rules, reloads stored events, and drains its queues when stopped.
// Owned by the analytics client (PyloraClient); the destructor stops it and joins the manager
// thread and the workers. Intake may be called from any thread; Start and Stop from one
// controlling thread (never from the manager's own thread). Queues, in-flight list and store
// belong to the manager thread; workers only send and post their results back to it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pylora/pylora_config.h"
#include "pylora/pylora_request.h"
#include "platform/tcp_client.h"
#include "pylora/request_storage.h"
#include "pylora/sdk_log.h"
#include "pylora/worker_pool.h"

namespace pylora {

struct TransportOptions {
  std::string host;  // empty: the AnalyticsHost setting
  int port = 0;      // 0: the AnalyticsPort setting
  std::chrono::milliseconds cycle{300};
  std::chrono::milliseconds load_interval{5000};  // pause between two loads from the store
  int workers = 0;                                // 0: WorkerPool::DefaultSize()
  RequestStorage::Clock store_clock;              // empty: the system clock
  // The network of the requests loaded back from the store; null: the system's.
  std::shared_ptr<platform::TcpNet> net;
};

struct TransportStats {
  uint64_t delivered = 0;        // uploads that ended in success
  uint64_t failed_attempts = 0;  // uploads that ended in failure
  uint64_t loaded = 0;           // requests loaded back from the store
};

class TransportMgr {
 public:
  // `log` (may be null) must outlive the manager.
  explicit TransportMgr(SdkLog* log = nullptr) : log_(log) {}
  ~TransportMgr();
  TransportMgr(const TransportMgr&) = delete;
  TransportMgr& operator=(const TransportMgr&) = delete;

  // Starts the manager thread and the workers; does nothing while already started.
  void Start(const PyloraConfig& config, TransportOptions options = {});
  // Stops taking new uploads, waits up to uninit_wait_ms for the queues to drain, aborts
  // uploads still running, and joins every thread. Does nothing when not started.
  void Stop();
  // Hands a request over; only a mutex-guarded append. A request that arrives without its
  // frame is encoded when the manager takes it in (up to three attempts; one that cannot be
  // encoded is dropped and never stored). After Stop it goes straight into the store, not
  // running.
  void Intake(RequestPtr request);

  bool running() const { return running_.load(); }
  bool started() const { return started_.load(); }
  bool stopped() const { return stopped_.load(); }
  TransportStats stats() const;
  // The store's file (empty without a store); valid after Start.
  std::filesystem::path store_path() const;

 private:
  void Loop();
  void InitDB();
  void TakeIntake(bool running_rows);
  bool EncodeOrDrop(PyloraRequest& request);
  void Dispatch();
  void RunRequest(const RequestPtr& request);  // on a worker
  void Post(std::function<void()> callback);
  void RunCallbacks();
  void OnSuccess(const RequestPtr& request);
  void OnFailure(const RequestPtr& request);
  void RemoveInFlight(const RequestPtr& request);

  SdkLog* log_;
  PyloraConfig config_;
  TransportOptions options_;
  int workers_ = 2;

  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  WorkerPool pool_;
  platform::CancelEvent cancel_;  // raised at Stop: ends the uploads still running

  std::mutex wake_mu_;  // guards callbacks_, drained_, wake_
  std::condition_variable wake_cv_;
  bool wake_ = false;
  std::vector<std::function<void()>> callbacks_;
  bool drained_ = false;
  std::condition_variable drained_cv_;

  std::mutex intake_mu_;  // guards intake_, after_stop_ and the store once stopped
  std::vector<RequestPtr> intake_;
  bool after_stop_ = false;

  std::deque<RequestPtr> pending_;
  std::vector<RequestPtr> in_flight_;
  std::unique_ptr<RequestStorage> store_;
  std::chrono::steady_clock::time_point last_load_;

  std::atomic<uint64_t> delivered_{0}, failed_{0}, loaded_{0};
  mutable std::mutex path_mu_;
  std::filesystem::path store_path_;
};

}  // namespace pylora
