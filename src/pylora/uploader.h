// Uploaders encode an event into the frame they send and send it. TcpUploader speaks the
// analytics service's TCP frame; HttpUploader exists for configurations that ask for another
// uploader type and has no service endpoint to reach. Stateless apart from the application
// key and the network it sends through: one uploader may be used from several threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/tcp_client.h"
#include "pylora/tagged_record.h"

namespace pylora {

struct SendTimeouts {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds receive{3000};
  // When raised, ends a send in progress (the transport raises it at shutdown); may be null.
  const platform::CancelEvent* cancel = nullptr;
};

struct SendResult {
  bool ok = false;
  std::string response;
  std::string error;
};

class PyloraUploader {
 public:
  explicit PyloraUploader(std::string app_key) : app_key_(std::move(app_key)) {}
  virtual ~PyloraUploader() = default;

  // The request frame of one event; nullopt on failure.
  virtual std::optional<std::string> Encode(const std::string& event_code, const StringMap& record) const;
  virtual SendResult Send(const std::string& host, int port, const std::string& frame,
                          const SendTimeouts& timeouts) const = 0;
  const std::string& app_key() const { return app_key_; }

 private:
  std::string app_key_;
};

class TcpUploader : public PyloraUploader {
 public:
  // `net` defaults to the system's network.
  explicit TcpUploader(std::string app_key, std::shared_ptr<platform::TcpNet> net = nullptr);
  // Connects (without blocking, up to the connect time-out), sends the whole frame, shuts
  // down its sending side and reads until the peer closes. The response may be empty.
  SendResult Send(const std::string& host, int port, const std::string& frame,
                  const SendTimeouts& timeouts) const override;

 private:
  std::shared_ptr<platform::TcpNet> net_;
};

class HttpUploader : public PyloraUploader {
 public:
  using PyloraUploader::PyloraUploader;
  // Always fails: the service has no HTTP endpoint for these frames.
  SendResult Send(const std::string& host, int port, const std::string& frame,
                  const SendTimeouts& timeouts) const override;
};

// Type 1: the TCP uploader over `net` (null: the system's network); any other type: HTTP.
std::shared_ptr<PyloraUploader> MakeUploader(int uploader_type, const std::string& app_key,
                                             std::shared_ptr<platform::TcpNet> net = nullptr);

}  // namespace pylora
