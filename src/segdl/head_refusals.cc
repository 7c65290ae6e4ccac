/*
 * Keeps a mutex-guarded set of origins; Remember and Refused both reduce the URL through OriginOf,
 * so any path on the same server matches.
 */
#include "segdl/head_refusals.h"

#include "base/text.h"

namespace segdl {

std::string OriginOf(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return url;
  const size_t end = url.find_first_of("/?#", sep + 3);
  std::string authority = url.substr(sep + 3, end == std::string::npos ? std::string::npos : end - sep - 3);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  return base::ToLowerAscii(url.substr(0, sep)) + "://" + base::ToLowerAscii(authority);
}

void HeadRefusals::Remember(const std::string& url) {
  std::lock_guard<std::mutex> lock(mu_);
  origins_.insert(OriginOf(url));
}

bool HeadRefusals::Refused(const std::string& url) const {
  std::lock_guard<std::mutex> lock(mu_);
  return origins_.count(OriginOf(url)) != 0;
}

}  // namespace segdl
