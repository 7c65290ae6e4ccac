// Short-lived TCP client connections (connect, send one request, read until the peer closes)
// and a cancel signal that ends their waits. TcpNet and TcpStream are interfaces so that a
// test can make one call fail and keep the rest: TcpNetWrapper and TcpStreamWrapper forward
// every call, a test overrides the one that should fail.
// A TcpNet is safe from any thread; a TcpStream is used by one thread at a time; a
// CancelEvent may be raised from any thread. Failures are values (NetStatus), never thrown.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// A signal that, once raised, ends every wait of the streams given it, until Reset.
// It must outlive those streams.
class CancelEvent {
 public:
  CancelEvent();
  ~CancelEvent();
  CancelEvent(const CancelEvent&) = delete;
  CancelEvent& operator=(const CancelEvent&) = delete;

  void Raise();
  void Reset();
  bool raised() const;
  // The descriptor the platform's waits poll; -1 when it could not be made (Raise then
  // does nothing and waits end only by their time-outs).
  int native_handle() const { return fd_; }

 private:
  int fd_ = -1;
};

struct NetStatus {
  bool ok = true;
  std::string message;  // what failed, for logs ("connect: Connection refused", "timed out")
  static NetStatus Ok() { return {}; }
  static NetStatus Error(std::string message) { return {false, std::move(message)}; }
};

class TcpStream {
 public:
  virtual ~TcpStream() = default;
  // Sends every byte, waiting up to `timeout` each time the socket's buffer is full. On
  // failure (error, time-out, cancel) an unknown part of `data` may have been sent.
  virtual NetStatus SendAll(std::string_view data, std::chrono::milliseconds timeout) = 0;
  // Closes the sending direction, so that the peer reads the end of the request.
  virtual void ShutdownSend() = 0;
  // Waits up to `timeout` for data and appends at most `max` bytes to `out`. Success with
  // nothing appended means the peer closed the connection.
  virtual NetStatus Receive(size_t max, std::chrono::milliseconds timeout, std::string* out) = 0;
};

struct ConnectOptions {
  std::chrono::milliseconds timeout{3000};
  int buffer_bytes = 0;                 // send and receive buffer sizes when above 0
  const CancelEvent* cancel = nullptr;  // ends the connect wait and every wait of the stream
};

class TcpNet {
 public:
  virtual ~TcpNet() = default;
  // Resolves `host` to its first IPv4 address and connects without blocking, waiting up to
  // options.timeout. nullptr with `status` set on failure.
  virtual std::unique_ptr<TcpStream> Connect(const std::string& host, int port, const ConnectOptions& options,
                                             NetStatus* status) = 0;
};

// The operating system's network. Holds no state; every caller may have its own.
std::shared_ptr<TcpNet> SystemTcpNet();

// True when the resolver knows `host` (any address family).
bool HostResolves(const std::string& host);

class TcpNetWrapper : public TcpNet {
 public:
  explicit TcpNetWrapper(std::shared_ptr<TcpNet> target) : target_(std::move(target)) {}
  std::unique_ptr<TcpStream> Connect(const std::string& host, int port, const ConnectOptions& options,
                                     NetStatus* status) override {
    return target_->Connect(host, port, options, status);
  }

 private:
  std::shared_ptr<TcpNet> target_;
};

class TcpStreamWrapper : public TcpStream {
 public:
  explicit TcpStreamWrapper(std::unique_ptr<TcpStream> target) : target_(std::move(target)) {}
  NetStatus SendAll(std::string_view data, std::chrono::milliseconds timeout) override {
    return target_->SendAll(data, timeout);
  }
  void ShutdownSend() override { target_->ShutdownSend(); }
  NetStatus Receive(size_t max, std::chrono::milliseconds timeout, std::string* out) override {
    return target_->Receive(max, timeout, out);
  }

 private:
  std::unique_ptr<TcpStream> target_;
};

}  // namespace platform
