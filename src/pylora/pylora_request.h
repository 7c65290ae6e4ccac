// One event on its way to the service, shared by the client, the store and the upload
// workers. Only one thread works on a request at a time (the transport manager hands it to
// one worker and takes it back through a posted result).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pylora/tagged_record.h"
#include "pylora/uploader.h"

namespace pylora {

struct PyloraRequest {
  std::string event_code;
  std::string content;  // the encoded frame; empty when encoding failed
  StringMap record;     // the event record
  std::shared_ptr<PyloraUploader> uploader;
  int64_t event_time_ms = 0;
  int report_count = 0;
  int priority = 0;
  int64_t store_id = 0;  // row id in the event store; 0 when not stored

  // Encodes the record into `content` with the uploader, up to `attempts` times; leaves the
  // content empty when every attempt fails.
  bool Encode(int attempts = 3);

  static std::shared_ptr<PyloraRequest> Make(std::string event_code, StringMap record,
                                             std::shared_ptr<PyloraUploader> uploader);
};

using RequestPtr = std::shared_ptr<PyloraRequest>;

}  // namespace pylora
