#include "pylora/uploader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pylora/transport_crypto.h"
#include "pylora/wire_format.h"

namespace pylora {

namespace {
constexpr size_t kMaxResponse = 1u << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits until `fd` has `events` or the time-out passes; false on time-out, cancel or error.
bool WaitFor(int fd, short events, std::chrono::milliseconds timeout, int cancel_fd, std::string* error) {
  pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
  int n = cancel_fd >= 0 ? 2 : 1;
  for (;;) {
    int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *error = std::string("poll: ") + std::strerror(errno);
      return false;
    }
    if (r == 0) {
      *error = "timed out";
      return false;
    }
    if (n == 2 && (fds[1].revents & POLLIN)) {
      *error = "cancelled";
      return false;
    }
    return true;
  }
}
}  // namespace

std::optional<std::string> PyloraUploader::Encode(const std::string& event_code, const StringMap& record) const {
  return wire::BuildRequestFrame(app_key_, event_code, record, ProcessTransportKeys());
}

SendResult TcpUploader::Send(const std::string& host, int port, const std::string& frame,
                             const SendTimeouts& timeouts) const {
  SendResult result;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &info) != 0 || !info) {
    result.error = "cannot resolve " + host;
    return result;
  }
  sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(info->ai_addr);
  ::freeaddrinfo(info);
  addr.sin_port = htons(static_cast<uint16_t>(port));

  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) {
    result.error = std::string("socket: ") + std::strerror(errno);
    return result;
  }
  int buf = 65536;
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);

  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      result.error = std::string("connect: ") + std::strerror(errno);
      return result;
    }
    if (!WaitFor(s.fd, POLLOUT, timeouts.connect, timeouts.cancel_fd, &result.error)) return result;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      result.error = std::string("connect: ") + std::strerror(err);
      return result;
    }
  }

  size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t n = ::send(s.fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(s.fd, POLLOUT, timeouts.receive, timeouts.cancel_fd, &result.error)) return result;
      continue;
    }
    result.error = std::string("send: ") + std::strerror(errno);
    return result;
  }
  ::shutdown(s.fd, SHUT_WR);

  char chunk[512];
  for (;;) {
    if (!WaitFor(s.fd, POLLIN, timeouts.receive, timeouts.cancel_fd, &result.error)) {
      result.error = "recv failed with error: " + result.error;
      return result;
    }
    ssize_t n = ::recv(s.fd, chunk, sizeof chunk, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      result.error = "recv failed with error: " + std::to_string(errno);
      return result;
    }
    result.response.append(chunk, static_cast<size_t>(n));
    if (result.response.size() > kMaxResponse) {
      result.error = "response too large";
      return result;
    }
  }
  result.ok = true;
  return result;
}

SendResult HttpUploader::Send(const std::string&, int, const std::string&, const SendTimeouts&) const {
  return SendResult{false, {}, "no HTTP endpoint for analytics frames"};
}

std::shared_ptr<PyloraUploader> MakeUploader(int uploader_type, const std::string& app_key) {
  if (uploader_type == 1) return std::make_shared<TcpUploader>(app_key);
  return std::make_shared<HttpUploader>(app_key);
}

}  // namespace pylora
