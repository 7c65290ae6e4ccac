/*
 * Checks whether an X server or a Wayland compositor takes a connection, using non-blocking
 * sockets bounded by one deadline. ProbeX11Display parses the name, then either tries the local
 * abstract and file sockets (retrying briefly while the server resets) or resolves a TCP host. In
 * both cases Handshake sends the X11 set-up request with a cookie from the authority file and
 * sorts the first reply. The Wayland probe only connects. An accepted socket passes to a
 * shared_ptr whose deleter closes it.
 */
#include "platform/display_probe.h"

#include <X11/X.h>  // address families
#include <X11/Xauth.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The result is clamped at zero, so once the deadline has passed each poll returns at once rather
// than taking a negative time-out, which poll treats as waiting forever.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to a shared holder that closes it with its last copy.
  std::shared_ptr<const int> Share() {
    auto held = std::shared_ptr<const int>(new int(fd_), [](const int* fd) {
      ::close(*fd);
      delete fd;
    });
    // With fd_ set to -1 this Socket's destructor no longer closes the descriptor; only the
    // deleter of the last shared copy does.
    fd_ = -1;
    return held;
  }

 private:
  int fd_;
};

// Connects without blocking past the deadline; 0 or an errno value.
int ConnectBefore(int fd, const sockaddr* addr, socklen_t len, Clock::time_point deadline) {
  // On a non-blocking socket, connect reports EINPROGRESS (or EAGAIN on a Unix socket) while it
  // goes on. Writability marks its end, and SO_ERROR gives its result, 0 on success.
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINPROGRESS && errno != EAGAIN) return errno;
  pollfd p{fd, POLLOUT, 0};
  int n;
  do n = ::poll(&p, 1, MsLeft(deadline));
  while (n < 0 && errno == EINTR);
  if (n == 0) return ETIMEDOUT;
  if (n < 0) return errno;
  int err = 0;
  socklen_t err_len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return errno;
  return err;
}

bool SendAll(int fd, const std::string& bytes, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, MsLeft(deadline)) <= 0) return false;
    // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes; false on an early end, an error or the deadline.
bool ReadExactly(int fd, size_t size, std::string& out, Clock::time_point deadline) {
  out.clear();
  while (out.size() < size) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, MsLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buf[512];
    // No more than the still-missing count is asked for, so bytes after the wanted ones stay in
    // the socket.
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
  }
  return true;
}

std::string ErrnoText(int err) { return std::strerror(err); }

constexpr const char* kNoAnswerInTime = "the server did not answer in time";
constexpr const char* kClosedEarly = "the server closed the connection";

struct X11Name {
  std::string host;  // empty: this machine's socket
  std::string number;
};

std::optional<X11Name> ParseX11Name(std::string_view display) {
  // The last colon splits host from number, so an IPv6 host keeps its own colons: ::1:0 gives host
  // ::1 and number 0, while :5.1 gives the local socket and number 5.
  const size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  X11Name name;
  name.host = std::string(display.substr(0, colon));
  if (name.host == "unix") name.host.clear();
  if (name.host.find('/') != std::string::npos) return std::nullopt;  // "protocol/host" forms are not ours
  std::string_view rest = display.substr(colon + 1);
  const size_t dot = rest.find('.');
  name.number = std::string(rest.substr(0, dot));
  if (name.number.empty() || name.number.size() > 5) return std::nullopt;
  for (char c : name.number)
    if (c < '0' || c > '9') return std::nullopt;
  return name;
}

// The cookie Xlib would send for this address family and address: MIT-MAGIC-COOKIE-1 from
// the authority file, or none (the server may still accept: host-based access).
struct Cookie {
  std::string name, data;
};
Cookie FindCookie(unsigned short family, const std::string& address, const std::string& number) {
  static const char kMit[] = "MIT-MAGIC-COOKIE-1";
  char* types[] = {const_cast<char*>(kMit)};
  const int lengths[] = {static_cast<int>(sizeof kMit - 1)};
  // Only MIT-MAGIC-COOKIE-1 entries are asked for. With no match both fields stay empty and the
  // request carries no authorization.
  Xauth* auth = XauGetBestAuthByAddr(family, static_cast<unsigned short>(address.size()), address.data(),
                                     static_cast<unsigned short>(number.size()), number.data(), 1, types, lengths);
  Cookie c;
  if (auth) {
    c.name.assign(auth->name, auth->name_length);
    c.data.assign(auth->data, auth->data_length);
    XauDisposeAuth(auth);
  }
  return c;
}

std::string HostName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

void AppendCard16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void AppendPadded(std::string& out, const std::string& bytes) {
  out += bytes;
  // Pads to a multiple of four bytes: 18 bytes get 2 NULs, 16 bytes get none.
  out.append((4 - bytes.size() % 4) % 4, '\0');
}

// The connection set-up request, little-endian, and the server's first answer.
DisplayProbe Handshake(int fd, const Cookie& cookie, DisplayProbe probe, Clock::time_point deadline) {
  std::string request;
  // The request holds byte order 'l' (little-endian), an unused byte, protocol version 11.0, the
  // lengths of the authorization name and data, and two unused bytes; the padded name and data
  // follow.
  request.push_back('l');
  request.push_back('\0');
  AppendCard16(request, 11);
  AppendCard16(request, 0);
  AppendCard16(request, static_cast<unsigned>(cookie.name.size()));
  AppendCard16(request, static_cast<unsigned>(cookie.data.size()));
  AppendCard16(request, 0);
  AppendPadded(request, cookie.name);
  AppendPadded(request, cookie.data);
  std::string head;
  if (!SendAll(fd, request, deadline) || !ReadExactly(fd, 8, head, deadline)) {
    probe.outcome = DisplayProbe::Outcome::kUnreachable;
    // A spent deadline means no answer came in time. Otherwise the exchange ended because the send
    // failed or the server closed the connection.
    probe.reason = MsLeft(deadline) == 0 ? kNoAnswerInTime : kClosedEarly;
    return probe;
  }
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(head[i]); };
  // The reply's first byte is 1 for success, 0 for failure (byte 1 then holds the reason length)
  // or 2 for a request to authenticate. Bytes 6 and 7 give the length of what follows in four-byte
  // units, so 3 means 12 bytes.
  const unsigned status = byte(0);
  const unsigned reason_length = byte(1);
  const size_t additional = (byte(6) | byte(7) << 8) * size_t{4};
  if (status == 1) {
    probe.outcome = DisplayProbe::Outcome::kAccepted;
    return probe;
  }
  probe.outcome = DisplayProbe::Outcome::kRefused;
  // Failed: the reason follows, padded; Authenticate: the reason is the additional data.
  std::string rest;
  // At most 64 KiB is read. If the rest cannot be read, the generic refusal text is used.
  const size_t want = std::min<size_t>(additional, 65536);
  if (ReadExactly(fd, want, rest, deadline)) {
    // For a failure only reason_length bytes are text and the rest is padding. Trailing NULs and
    // newlines are trimmed in both cases.
    rest.resize(status == 0 ? std::min<size_t>(reason_length, rest.size()) : rest.size());
    while (!rest.empty() && (rest.back() == '\0' || rest.back() == '\n')) rest.pop_back();
  }
  probe.reason = rest.empty() ? "the server refused the connection" : rest;
  return probe;
}

// This machine's server: the abstract socket first, then the file, as Xlib does.
DisplayProbe ProbeLocalX11(const X11Name& name, DisplayProbe probe, Clock::time_point deadline) {
  const std::string path = "/tmp/.X11-unix/X" + name.number;
  int last_error = ENOENT;
  // The abstract socket is tried first and the file second. The error reported is the file
  // attempt's, since that attempt overwrites last_error whether socket or connect failed.
  for (bool abstract : {true, false}) {
    Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.get() < 0) {
      last_error = errno;
      continue;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    std::memcpy(addr.sun_path + offset, path.data(), path.size());
    const socklen_t len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    const int err = ConnectBefore(s.get(), reinterpret_cast<sockaddr*>(&addr), len, deadline);
    if (err != 0) {
      if (!abstract || last_error == ENOENT) last_error = err;
      continue;
    }
    // A local connection looks up the cookie filed under this machine's host name.
    probe = Handshake(s.get(), FindCookie(FamilyLocal, HostName(), name.number), probe, deadline);
    if (probe.ok()) probe.connection = s.Share();
    return probe;
  }
  probe.outcome = DisplayProbe::Outcome::kUnreachable;
  probe.reason = "no X server at " + path + ": " + ErrnoText(last_error);
  return probe;
}

}  // namespace

DisplayProbe ProbeX11Display(std::string_view display, std::chrono::milliseconds timeout) {
  DisplayProbe probe;
  probe.display = "DISPLAY=" + std::string(display);
  const auto deadline = Clock::now() + timeout;
  const std::optional<X11Name> name = ParseX11Name(display);
  if (!name) {
    probe.outcome = DisplayProbe::Outcome::kBadName;
    probe.reason = "not a display name of the form [host]:number[.screen]";
    return probe;
  }
  if (name->host.empty()) {
    // A server whose last client just left resets and drops the connections that arrive
    // meanwhile: asked again shortly, it answers.
    for (int attempt = 0;; ++attempt) {
      DisplayProbe answer = ProbeLocalX11(*name, probe, deadline);
      // Up to five tries are made, 100 ms apart, and only while the server closes the connection
      // early and at least 200 ms remain. Any other result is final.
      if (answer.reason != kClosedEarly || attempt == 4 || MsLeft(deadline) < 200) return answer;
      ::usleep(100'000);
    }
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The TCP port is 6000 plus the display number, so host:5 gives port 6005.
  const std::string port = std::to_string(6000 + std::stoi(name->number));
  if (int rc = ::getaddrinfo(name->host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    probe.outcome = DisplayProbe::Outcome::kUnreachable;
    probe.reason = "host " + name->host + ": " + ::gai_strerror(rc);
    return probe;
  }
  std::string why = "no address";
  // The resolved addresses are tried in turn. Only the first one that connects is used for the
  // handshake, and the last connect error is what a total failure reports.
  for (addrinfo* a = found; a; a = a->ai_next) {
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (s.get() < 0) continue;
    const int err = ConnectBefore(s.get(), a->ai_addr, a->ai_addrlen, deadline);
    if (err != 0) {
      why = ErrnoText(err);
      continue;
    }
    // A loopback address is this machine: its cookie is filed under the host name.
    Cookie cookie;
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      // Any 127.x.x.x address counts as loopback. A non-loopback address goes to the cookie lookup
      // as its raw 4 or 16 network-order bytes.
      const bool loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
      cookie = loopback ? FindCookie(FamilyLocal, HostName(), name->number)
                        : FindCookie(FamilyInternet, std::string(reinterpret_cast<const char*>(&in->sin_addr), 4), name->number);
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      cookie = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)
                   ? FindCookie(FamilyLocal, HostName(), name->number)
                   : FindCookie(FamilyInternet6, std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16), name->number);
    }
    ::freeaddrinfo(found);
    probe = Handshake(s.get(), cookie, probe, deadline);
    if (probe.ok()) probe.connection = s.Share();
    return probe;
  }
  ::freeaddrinfo(found);
  probe.outcome = DisplayProbe::Outcome::kUnreachable;
  probe.reason = "no X server at " + name->host + " port " + port + ": " + why;
  return probe;
}

DisplayProbe ProbeWaylandDisplay(std::string_view wayland_display, std::string_view runtime_dir,
                                 std::chrono::milliseconds timeout) {
  DisplayProbe probe;
  probe.display = "WAYLAND_DISPLAY=" + std::string(wayland_display);
  std::string path(wayland_display);
  if (path.empty() || path.front() != '/') {
    if (runtime_dir.empty()) {
      probe.outcome = DisplayProbe::Outcome::kBadName;
      probe.reason = "XDG_RUNTIME_DIR is not set, so the socket cannot be found";
      return probe;
    }
    // A relative name is taken inside the runtime folder: wayland-0 with /run/user/1000 gives
    // /run/user/1000/wayland-0.
    path = std::string(runtime_dir) + "/" + path;
  }
  sockaddr_un addr{};
  // The path plus its terminating NUL must fit in sun_path, hence >= rather than >.
  if (path.size() >= sizeof addr.sun_path) {
    probe.outcome = DisplayProbe::Outcome::kBadName;
    probe.reason = "socket path too long: " + path;
    return probe;
  }
  Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.get() < 0) {
    probe.reason = ErrnoText(errno);
    return probe;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int err = ConnectBefore(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr, Clock::now() + timeout);
  if (err != 0) {
    // A permission error on the socket file counts as a refusal and any other failure as
    // unreachable. Wayland has no handshake, so a completed connect counts as accepted.
    probe.outcome = err == EACCES || err == EPERM ? DisplayProbe::Outcome::kRefused : DisplayProbe::Outcome::kUnreachable;
    probe.reason = "cannot connect to " + path + ": " + ErrnoText(err);
    return probe;
  }
  probe.outcome = DisplayProbe::Outcome::kAccepted;
  probe.connection = s.Share();
  return probe;
}

}  // namespace platform
