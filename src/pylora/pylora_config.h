// Configuration of the analytics client and the priority carried by every event.
// Plain values; copy freely.
#pragma once

#include <string>

namespace pylora {

// Higher priorities leave the event store first. The installer always uses kNormal.
enum RequestPriority : int { kNormal = 0, kHigh = 1 };

struct PyloraConfig {
  std::string app_key;        // 16 upper-case letters and digits naming the reporting program
  int uploader_type = 1;      // 1: TcpUploader; anything else: HttpUploader
  std::string text1;          // copied, never read by the client
  std::string text2;
  std::string text3;
  bool debug = false;         // SDK log on, and the debug application key replaces app_key
  std::string storage_dir;    // folder of the event store (UTF-8); empty: the default folder
  int use_storage = 1;        // 0: events live only in memory
  int uninit_wait_ms = 1000;  // how long UninitSDK waits for queued events
};

}  // namespace pylora

// The client's own spelling of the priority type.
namespace Pylora {
using RequestPriority = pylora::RequestPriority;
}
