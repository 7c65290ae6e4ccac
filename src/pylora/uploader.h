// Uploaders encode an event into the frame they send and send it. TcpUploader speaks the
// analytics service's TCP frame; HttpUploader exists for configurations that ask for another
// uploader type and has no service endpoint to reach. Stateless apart from the application
// key: one uploader may be used from several threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "pylora/tagged_record.h"

namespace pylora {

struct SendTimeouts {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds receive{3000};
  // When readable, aborts a send in progress (e.g. an eventfd signalled at shutdown); -1: none.
  int cancel_fd = -1;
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
  using PyloraUploader::PyloraUploader;
  // Connects (without blocking, up to the connect time-out), sends the whole frame, shuts
  // down its sending side and reads until the peer closes. The response may be empty.
  SendResult Send(const std::string& host, int port, const std::string& frame,
                  const SendTimeouts& timeouts) const override;
};

class HttpUploader : public PyloraUploader {
 public:
  using PyloraUploader::PyloraUploader;
  // Always fails: the service has no HTTP endpoint for these frames.
  SendResult Send(const std::string& host, int port, const std::string& frame,
                  const SendTimeouts& timeouts) const override;
};

std::shared_ptr<PyloraUploader> MakeUploader(int uploader_type, const std::string& app_key);

}  // namespace pylora
