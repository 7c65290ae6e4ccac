// The servers (scheme://host:port) that refused a HEAD request during a Downloader's life, so
// that its later tasks probe them with a GET at once instead of paying for the refusal again.
// Shared by a Downloader and its tasks; safe from any thread.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace segdl {

class HeadRefusals {
 public:
  void Remember(const std::string& url);
  bool Refused(const std::string& url) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> origins_;
};

// "scheme://host[:port]" of `url`, the scheme and host in lower case; the whole text when it
// has no "://".
std::string OriginOf(const std::string& url);

}  // namespace segdl
