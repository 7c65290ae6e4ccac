/*
 * Builds requests and encodes a request's record into its content frame through its uploader,
 * retrying a bounded number of times.
 */
#include "pylora/pylora_request.h"

namespace pylora {

bool PyloraRequest::Encode(int attempts) {
  // Content is cleared first so a failed re-encode leaves no old frame behind. A null uploader
  // fails at once.
  content.clear();
  if (!uploader) return false;
  for (int i = 0; i < attempts; ++i) {
    if (auto frame = uploader->Encode(event_code, record)) {
      content = std::move(*frame);
      return true;
    }
  }
  return false;
}

std::shared_ptr<PyloraRequest> PyloraRequest::Make(std::string event_code, StringMap record,
                                                   std::shared_ptr<PyloraUploader> uploader) {
  auto r = std::make_shared<PyloraRequest>();
  r->event_code = std::move(event_code);
  r->record = std::move(record);
  r->uploader = std::move(uploader);
  return r;
}

}  // namespace pylora
