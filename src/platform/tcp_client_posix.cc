/*
 * Opens TCP connections on POSIX sockets that never block. Every wait goes through poll, which
 * also watches the CancelEvent's eventfd, so raising the event ends the wait at once.
 * SystemNet::Connect resolves the host, makes a nonblocking socket and waits for the connect to
 * finish. The SocketStream it returns owns the socket and uses the same cancel event in each
 * SendAll and Receive wait. The stream holds that event by pointer.
 */
#include "platform/tcp_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {

// A nonblocking eventfd whose counter stays zero until raised. When the call fails, fd_ stays -1,
// Raise and Reset do nothing, and raised reports false.
CancelEvent::CancelEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelEvent::~CancelEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void CancelEvent::Raise() {
  if (fd_ < 0) return;
  // Adds 1 to the eventfd counter, which makes it readable. Several raises add up, and one Reset
  // clears them all.
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void CancelEvent::Reset() {
  if (fd_ < 0) return;
  uint64_t value = 0;
  // Reading an eventfd made without EFD_SEMAPHORE returns the whole counter and sets it to zero.
  // When nothing was raised, the nonblocking read fails with EAGAIN and nothing changes.
  [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
}

bool CancelEvent::raised() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // A zero timeout only looks at the counter, so checking does not consume the event. Readable
  // means raised since the last Reset.
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

namespace {

std::string Errno(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Waits until `fd` has `events`; an error status on time-out, cancel or a failed poll.
NetStatus WaitFor(int fd, short events, std::chrono::milliseconds timeout, const CancelEvent* cancel) {
  const int cancel_fd = cancel ? cancel->native_handle() : -1;
  pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
  // Without a cancel descriptor only the first entry is passed, so poll never sees the -1 entry.
  const nfds_t n = cancel_fd >= 0 ? 2 : 1;
  for (;;) {
    int r = ::poll(fds, n, static_cast<int>(timeout.count()));
    // A signal restarts the poll with the full timeout, so the wait as a whole can run past
    // timeout.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return NetStatus::Error(Errno("poll", errno));
    if (r == 0) return NetStatus::Error("timed out");
    // Cancel is checked first, so when the socket is ready and the event is raised together, the
    // wait reports cancelled. Readiness also covers the error and hang-up events that poll reports
    // unasked; the following send or recv then shows them.
    if (n == 2 && (fds[1].revents & POLLIN)) return NetStatus::Error("cancelled");
    return NetStatus::Ok();
  }
}

class SocketStream : public TcpStream {
 public:
  SocketStream(int fd, const CancelEvent* cancel) : fd_(fd), cancel_(cancel) {}
  ~SocketStream() override { ::close(fd_); }
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  NetStatus SendAll(std::string_view data, std::chrono::milliseconds timeout) override {
    size_t sent = 0;
    while (sent < data.size()) {
      // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE. A
      // nonblocking send may take only part of the data, and the loop resumes at the first unsent
      // byte.
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The buffer is full, so this waits for room. The timeout applies to each wait, not to the
        // whole send.
        NetStatus waited = WaitFor(fd_, POLLOUT, timeout, cancel_);
        if (!waited.ok) return waited;
        continue;
      }
      return NetStatus::Error(Errno("send", errno));
    }
    return NetStatus::Ok();
  }

  void ShutdownSend() override { ::shutdown(fd_, SHUT_WR); }

  NetStatus Receive(size_t max, std::chrono::milliseconds timeout, std::string* out) override {
    for (;;) {
      NetStatus waited = WaitFor(fd_, POLLIN, timeout, cancel_);
      if (!waited.ok) return waited;
      const size_t had = out->size();
      // The string grows by max so recv writes straight into it, then shrinks to what arrived.
      // With 10 bytes held and max 4096, a recv of 300 leaves 310.
      out->resize(had + max);
      ssize_t n = ::recv(fd_, out->data() + had, max, 0);
      out->resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
      // An n of 0 is the peer's close and returns ok with nothing appended.
      if (n >= 0) return NetStatus::Ok();
      // A readiness that vanished before recv, or a signal, leads to another wait.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return NetStatus::Error(std::to_string(errno));
    }
  }

 private:
  int fd_;
  const CancelEvent* cancel_;
};

class SystemNet : public TcpNet {
 public:
  std::unique_ptr<TcpStream> Connect(const std::string& host, int port, const ConnectOptions& options,
                                     NetStatus* status) override {
    NetStatus ignored;
    // Callers may pass a null status, and results then go to a local.
    NetStatus& st = status ? *status : ignored;
    addrinfo hints{};
    // Only IPv4 results are asked for, and only the first one is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* info = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &info) != 0 || !info) {
      st = NetStatus::Error("cannot resolve " + host);
      return nullptr;
    }
    // The address is copied out before freeaddrinfo frees the list that holds it. The port is set
    // here because getaddrinfo was given no service.
    sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(info->ai_addr);
    ::freeaddrinfo(info);
    addr.sin_port = htons(static_cast<uint16_t>(port));

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      st = NetStatus::Error(Errno("socket", errno));
      return nullptr;
    }
    // The stream owns the socket from here on, so every later failure return closes it through the
    // destructor.
    auto stream = std::make_unique<SocketStream>(fd, options.cancel);
    // Buffer sizes are set before connect, so they are in place when the connection is made.
    if (options.buffer_bytes > 0) {
      int buf = options.buffer_bytes;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // A nonblocking connect normally returns EINPROGRESS, and any other error fails at once.
      if (errno != EINPROGRESS) {
        st = NetStatus::Error(Errno("connect", errno));
        return nullptr;
      }
      NetStatus waited = WaitFor(fd, POLLOUT, options.timeout, options.cancel);
      if (!waited.ok) {
        st = waited;
        return nullptr;
      }
      // Becoming writable only means the attempt ended. SO_ERROR tells whether it succeeded, for
      // example ECONNREFUSED when it did not.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        st = NetStatus::Error(Errno("connect", err));
        return nullptr;
      }
    }
    st = NetStatus::Ok();
    return stream;
  }
};

}  // namespace

// Each call makes a new SystemNet, which holds no state.
std::shared_ptr<TcpNet> SystemTcpNet() { return std::make_shared<SystemNet>(); }

bool HostResolves(const std::string& host) {
  addrinfo hints{};
  // No ai_family is set, so an IPv6-only name also counts here, while Connect needs IPv4.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (res) ::freeaddrinfo(res);
  return rc == 0;
}

}  // namespace platform
