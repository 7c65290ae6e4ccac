// The analytics service stand-in: a TCP listener on loopback that decodes each analytics
// frame with the service's private key, keeps every event in its SQLite event file and
// answers with result 0, result -1, nothing at all, or holds the connection open, as told.
// Start, Stop and SetBehaviour may be called from any thread; connections are served on
// threads of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "event_file.h"
#include "stand_in_keys.h"

namespace analytics_sink {

enum class Behaviour {
  kAccept,  // answer result 0
  kReject,  // answer result -1
  kSilent,  // close without an answer
  kStall,   // keep the connection open without answering until the client gives up
};
// "ok", "fail", "silent", "stall".
std::optional<Behaviour> ParseBehaviour(std::string_view name);
std::string_view BehaviourName(Behaviour behaviour);

// The event file in the services' state folder (inside KELVANE_ROOT when set).
std::filesystem::path DefaultEventsDb();

struct SinkOptions {
  int port = 0;                   // 0: a free port
  std::filesystem::path db_path;  // empty: DefaultEventsDb()
  Behaviour behaviour = Behaviour::kAccept;
  // The RSA private key (PEM) that unwraps transport keys; empty: the stand-in's own keys of
  // the state folder that holds db_path (made there on first start, see stand_in_keys.h).
  std::string private_key_pem;
  // Asked on every request; a value overrides the behaviour set (a control the host offers).
  std::function<std::optional<Behaviour>()> behaviour_source;
};

class AnalyticsSink {
 public:
  // Listens on 127.0.0.1. nullptr and `error` when the port or the file cannot be had.
  static std::unique_ptr<AnalyticsSink> Start(const SinkOptions& options, std::string* error = nullptr);
  ~AnalyticsSink();
  AnalyticsSink(const AnalyticsSink&) = delete;
  AnalyticsSink& operator=(const AnalyticsSink&) = delete;

  // Closes the listener and every open connection and joins all threads.
  void Stop();
  int port() const { return port_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  // The stand-in's keys when it uses its own (no private_key_pem given); empty otherwise.
  const StandInKeys& keys() const { return keys_; }
  void SetBehaviour(Behaviour behaviour) { behaviour_.store(behaviour); }
  Behaviour behaviour() const { return behaviour_.load(); }

  uint64_t frames() const { return frames_.load(); }          // requests read
  uint64_t events() const { return events_.load(); }          // events decoded and stored
  uint64_t bad_frames() const { return bad_frames_.load(); }  // requests that did not decode
  // Waits until `count` events have been stored (true) or the time-out passes (false).
  bool WaitForEvents(uint64_t count, std::chrono::milliseconds timeout);

 private:
  AnalyticsSink() = default;
  void AcceptLoop();
  void Serve(int fd);
  void ReapFinished();

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::filesystem::path db_path_;
  std::string private_key_;
  StandInKeys keys_;
  std::unique_ptr<EventFile> file_;
  std::atomic<Behaviour> behaviour_{Behaviour::kAccept};
  std::function<std::optional<Behaviour>()> behaviour_source_;
  std::atomic<uint64_t> frames_{0}, events_{0}, bad_frames_{0};

  std::mutex mu_;  // guards the connection lists, stopping_
  std::condition_variable cv_;
  bool stopping_ = false;
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Connection> connections_;
  std::list<int> open_fds_;
  std::thread acceptor_;
};

// Starts a sink with the stand-in's own keys of the folder that holds db_path. nullptr when it cannot listen or open its file.
std::unique_ptr<AnalyticsSink> StartAnalyticsSink(int port, const std::filesystem::path& db_path,
                                                  Behaviour behaviour, std::string* error = nullptr);
// Writes every event of the file as one JSON object a line. False when the file is unreadable.
bool ListEvents(const std::filesystem::path& db_path, std::ostream& out);

}  // namespace analytics_sink
