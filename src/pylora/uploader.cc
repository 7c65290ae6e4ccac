/*
 * Sends an encoded event frame. TcpUploader connects through its TcpNet, writes the whole frame,
 * closes its sending side and collects the answer until the peer closes. HttpUploader always
 * reports failure, and MakeUploader chooses between them by type.
 */
#include "pylora/uploader.h"

#include "pylora/transport_crypto.h"
#include "pylora/wire_format.h"

namespace pylora {

namespace {
// Caps the collected answer at 1 MiB.
constexpr size_t kMaxResponse = 1u << 20;
constexpr int kSocketBuffer = 65536;
}  // namespace

std::optional<std::string> PyloraUploader::Encode(const std::string& event_code, const StringMap& record) const {
  return wire::BuildRequestFrame(app_key_, event_code, record, ProcessTransportKeys());
}

TcpUploader::TcpUploader(std::string app_key, std::shared_ptr<platform::TcpNet> net)
    : PyloraUploader(std::move(app_key)), net_(net ? std::move(net) : platform::SystemTcpNet()) {}

SendResult TcpUploader::Send(const std::string& host, int port, const std::string& frame,
                             const SendTimeouts& timeouts) const {
  SendResult result;
  platform::ConnectOptions options;
  options.timeout = timeouts.connect;
  options.buffer_bytes = kSocketBuffer;
  options.cancel = timeouts.cancel;
  platform::NetStatus status;
  std::unique_ptr<platform::TcpStream> stream = net_->Connect(host, port, options, &status);
  if (!stream) {
    result.error = status.message;
    return result;
  }
  // Sending is bounded by the receive time-out; there is no separate send time-out.
  status = stream->SendAll(frame, timeouts.receive);
  if (!status.ok) {
    result.error = status.message;
    return result;
  }
  // Closing the sending side marks the end of the request for the peer, which then answers and
  // closes.
  stream->ShutdownSend();
  for (;;) {
    const size_t had = result.response.size();
    status = stream->Receive(512, timeouts.receive, &result.response);
    if (!status.ok) {
      result.error = "recv failed with error: " + status.message;
      return result;
    }
    // A successful read that adds no bytes is taken as the peer closing, and ends the loop.
    if (result.response.size() == had) break;
    // Checked after each read of up to 512 bytes, so an answer can pass the cap by up to 512 bytes
    // before it is rejected.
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

std::shared_ptr<PyloraUploader> MakeUploader(int uploader_type, const std::string& app_key,
                                             std::shared_ptr<platform::TcpNet> net) {
  // Type 1 gets TCP; every other value, including 0, gets HTTP.
  if (uploader_type == 1) return std::make_shared<TcpUploader>(app_key, std::move(net));
  return std::make_shared<HttpUploader>(app_key);
}

}  // namespace pylora
