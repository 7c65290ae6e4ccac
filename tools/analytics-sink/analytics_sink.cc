/*
 * Runs a loopback TCP server for analytics frames. Start opens the event file and the listener,
 * and an acceptor thread then hands each connection to a thread of its own running Serve. Serve
 * reads one length-prefixed frame and decodes it with the private key. It stores each event with
 * the answer it gets, then replies, stays silent or stalls according to the behaviour in force.
 * mu_ guards the connection lists and stopping_, and cv_ serves both event waiters and stalled
 * connections. Stop wakes everything through shutdown, cv_ and the wake pipe before it joins the
 * threads.
 */
#include "analytics_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/sandbox.h"
#include "pylora/wire_format.h"

namespace analytics_sink {
namespace fs = std::filesystem;

namespace {
// Bounds each wait for more bytes, not the whole read: a client that sends a byte every few
// seconds keeps the read going.
constexpr auto kReadTimeout = std::chrono::seconds(5);
// A stalled connection is closed after this long even if the client is still waiting.
constexpr auto kStallLimit = std::chrono::seconds(30);

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads exactly n bytes, waiting at most kReadTimeout for each piece.
bool ReadExact(int fd, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kReadTimeout).count()));
    if (r < 0 && errno == EINTR) continue;
    // poll returning 0 is a time-out, and a negative value other than EINTR is an error; either
    // one ends the read.
    if (r <= 0) return false;
    ssize_t k = ::recv(fd, out + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    // recv returning 0 means the peer closed before n bytes arrived.
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

void SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE in this process.
    // Any send failure drops the rest of the answer.
    ssize_t k = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;
    sent += static_cast<size_t>(k);
  }
}
}  // namespace

std::optional<Behaviour> ParseBehaviour(std::string_view name) {
  if (name == "ok") return Behaviour::kAccept;
  if (name == "fail") return Behaviour::kReject;
  if (name == "silent") return Behaviour::kSilent;
  if (name == "stall") return Behaviour::kStall;
  return std::nullopt;
}

std::string_view BehaviourName(Behaviour b) {
  switch (b) {
    case Behaviour::kAccept: return "ok";
    case Behaviour::kReject: return "fail";
    case Behaviour::kSilent: return "silent";
    case Behaviour::kStall: return "stall";
  }
  // Reached only for a value outside the four enumerators.
  return "ok";
}

fs::path DefaultEventsDb() { return platform::MapSystemPath("/var/lib/kelvane-services") / "analytics-events.db"; }

std::unique_ptr<AnalyticsSink> AnalyticsSink::Start(const SinkOptions& options, std::string* error) {
  std::unique_ptr<AnalyticsSink> sink(new AnalyticsSink());
  sink->db_path_ = options.db_path.empty() ? DefaultEventsDb() : options.db_path;
  sink->private_key_ = options.private_key_pem;
  if (sink->private_key_.empty()) {
    std::string why;
    // With no key given, keys are taken from, or created in, the folder of the event file. keys_
    // keeps them so that keys() can report them.
    std::optional<StandInKeys> keys = EnsureStandInKeys(sink->db_path_.parent_path(), &why);
    if (!keys) {
      if (error) *error = why;
      return nullptr;
    }
    sink->keys_ = std::move(*keys);
    sink->private_key_ = sink->keys_.analytics_private_pem;
  }
  sink->behaviour_ = options.behaviour;
  sink->behaviour_source_ = options.behaviour_source;
  std::string why;
  sink->file_ = EventFile::Open(sink->db_path_, &why);
  if (!sink->file_) {
    if (error) *error = "cannot open " + sink->db_path_.string() + ": " + why;
    return nullptr;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname below reads back the port actually bound, which
  // port() returns.
  addr.sin_port = htons(static_cast<uint16_t>(options.port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    if (error) *error = "cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  sink->port_ = ntohs(addr.sin_port);
  sink->listen_fd_ = fd;
  // If the pipe fails, the returned nullptr destroys the sink, and Stop in its destructor closes
  // the listener.
  if (::pipe2(sink->wake_pipe_, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  // The thread holds a raw pointer; the destructor's Stop joins it before the sink goes away.
  sink->acceptor_ = std::thread([s = sink.get()] { s->AcceptLoop(); });
  return sink;
}

AnalyticsSink::~AnalyticsSink() {
  Stop();
  if (wake_pipe_[0] >= 0) ::close(wake_pipe_[0]);
  if (wake_pipe_[1] >= 0) ::close(wake_pipe_[1]);
}

void AnalyticsSink::Stop() {
  {
    std::lock_guard lock(mu_);
    // A second call returns here, so the destructor's Stop after an explicit Stop does nothing.
    if (stopping_) return;
    stopping_ = true;
    // Shutting down the connection sockets, rather than closing them, makes their blocked poll and
    // recv return. The descriptor numbers stay owned by Serve, which closes them itself.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes WaitForEvents callers and connections waiting in kStall.
  cv_.notify_all();
  if (wake_pipe_[1] >= 0) {
    // The byte makes the acceptor's poll see the pipe as readable. The pipe is never drained, so
    // it stays readable.
    [[maybe_unused]] auto n = ::write(wake_pipe_[1], "x", 1);
  }
  // The acceptor is joined before the list is taken, so it cannot add a connection afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Connection> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(connections_);
  }
  // Joined outside mu_ because Serve's finish takes mu_; joining under the lock would deadlock.
  for (auto& c : conns)
    if (c.thread.joinable()) c.thread.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

bool AnalyticsSink::WaitForEvents(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // events_ is raised under mu_ in Serve before the notify, so the predicate cannot miss an
  // increment. A count of 0 returns true at once.
  return cv_.wait_for(lock, timeout, [&] { return events_.load() >= count; });
}

void AnalyticsSink::ReapFinished() {
  std::list<Connection> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->done->load()) {
        // splice moves the node without copying. The joins happen outside the lock, and a thread
        // marked done has already left Serve, so each join returns quickly.
        done.splice(done.end(), connections_, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) c.thread.join();
}

void AnalyticsSink::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // The one-second time-out lets finished connections be reaped even when no client connects.
    int r = ::poll(fds, 2, 1000);
    if (r < 0 && errno != EINTR) return;
    // Any event on the wake pipe ends the loop, and it is checked before accepting.
    if (fds[1].revents) return;
    ReapFinished();
    if (r <= 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // stopping_ is read under the same lock Stop uses to set it. So each registered fd is either
    // shut down by Stop or belongs to a connection Stop joins, and an fd accepted after Stop began
    // is closed here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back(Connection{std::thread([this, fd, done] {
                                        Serve(fd);
                                        // done is set only after Serve returns, so ReapFinished
                                        // never joins a thread that is still serving.
                                        done->store(true);
                                      }),
                                      done});
  }
}

void AnalyticsSink::Serve(int fd) {
  auto finish = [&] {
    {
      std::lock_guard lock(mu_);
      // The fd leaves open_fds_ before it is closed, so Stop never shuts down a number that a
      // later accept may have reused.
      open_fds_.remove(fd);
    }
    ::close(fd);
  };
  char len_bytes[2];
  if (!ReadExact(fd, len_bytes, 2)) return finish();
  // The big-endian length of the whole frame, with the two length bytes included: bytes 0x01 0x2C
  // give 300, so 298 more bytes are read.
  size_t total = (static_cast<size_t>(static_cast<uint8_t>(len_bytes[0])) << 8) | static_cast<uint8_t>(len_bytes[1]);
  // A length below 4 cannot hold a frame. A connection that sends no length at all is not counted
  // as bad.
  if (total < 4) {
    ++bad_frames_;
    return finish();
  }
  std::string frame(total, '\0');
  // The length bytes stay in the buffer because Unframe takes the entire frame.
  frame[0] = len_bytes[0];
  frame[1] = len_bytes[1];
  if (!ReadExact(fd, frame.data() + 2, total - 2)) {
    ++bad_frames_;
    return finish();
  }
  // Counts frames read in full, whether or not they decode.
  ++frames_;
  Behaviour behaviour = behaviour_.load();
  // The behaviour is chosen once per request. A value from the source overrides the setting, and
  // nullopt keeps it.
  if (behaviour_source_) behaviour = behaviour_source_().value_or(behaviour);
  std::string error;
  auto payload = pylora::wire::Unframe(frame);
  auto request = payload ? pylora::wire::DecodeRequestPayload(*payload, private_key_, &error) : std::nullopt;
  if (!request) {
    ++bad_frames_;
    return finish();
  }
  int64_t now = NowMs();
  for (auto& ev : request->events) {
    StoredEvent stored;
    stored.received_ms = now;
    stored.app_key = request->app_key;
    stored.event_code = ev.event_code;
    stored.event_time_ms = ev.event_time_ms;
    stored.record = std::move(ev.record);
    // Each event records the answer the client is about to get, including silent and stall.
    stored.answer = std::string(BehaviourName(behaviour));
    // events_ counts only events the file accepted, but waiters are woken either way.
    if (file_->Add(stored)) {
      std::lock_guard lock(mu_);
      ++events_;
    }
    cv_.notify_all();
  }
  switch (behaviour) {
    case Behaviour::kAccept:
    case Behaviour::kReject:
      if (auto answer = pylora::wire::BuildResponseFrame(behaviour == Behaviour::kAccept ? 0 : -1,
                                                         request->process_key, now))
        SendAll(fd, *answer);
      break;
    case Behaviour::kSilent:
      break;
    case Behaviour::kStall: {
      std::unique_lock lock(mu_);
      // Holds the connection until kStallLimit passes or Stop sets stopping_; the client closing
      // does not end the wait.
      cv_.wait_for(lock, kStallLimit, [this] { return stopping_; });
      break;
    }
  }
  finish();
}

std::unique_ptr<AnalyticsSink> StartAnalyticsSink(int port, const fs::path& db_path, Behaviour behaviour,
                                                  std::string* error) {
  SinkOptions options;
  options.port = port;
  options.db_path = db_path;
  options.behaviour = behaviour;
  // private_key_pem stays empty, so Start uses the keys of db_path's folder.
  return AnalyticsSink::Start(options, error);
}

bool ListEvents(const fs::path& db_path, std::ostream& out) {
  auto events = ReadEvents(db_path);
  if (!events) return false;
  for (const auto& e : *events) {
    nlohmann::ordered_json j;
    j["id"] = e.id;
    j["received_time"] = e.received_ms;
    j["app_key"] = e.app_key;
    j["event_code"] = e.event_code;
    j["event_time"] = e.event_time_ms;
    j["answer"] = e.answer;
    j["record"] = e.record;
    // replace turns invalid UTF-8 in stored fields into replacement characters instead of
    // throwing. ordered_json keeps the keys in the order set above.
    out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  out.flush();
  // The stream state after the flush tells whether every line was written.
  return static_cast<bool>(out);
}

}  // namespace analytics_sink
