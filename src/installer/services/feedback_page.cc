/*
 * Builds and opens the feedback page and starts diagnosis packages for help links.
 * GatherFeedbackPageFacts reads the machine and version facts. BuildFeedbackPageUrl turns those
 * facts and a feedback text into the page URL with encoded values, and the open functions hand
 * URLs to the desktop. With diagnosis, a package is started first, and its remote path goes to the
 * clipboard together with the result codes.
 */
#include "installer/services/feedback_page.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/logger.h"
#include "base/settings.h"
#include "envinfo/cpuid.h"
#include "envinfo/display_adapters.h"
#include "envinfo/memory_facts.h"
#include "envinfo/os_facts.h"
#include "envinfo/system_summary.h"
#include "installer/services/diagnosis.h"
#include "installer/run/global_config.h"
#include "installer/engine/product_locations.h"
#include "platform/process.h"
#include "pylora/pylora_client.h"

namespace installer {
namespace {

// Encodes only control bytes, DEL, blank and the listed separators, as %XX in upper-case hex; all
// other bytes pass through, including bytes above 0x7F. For example, "a b&c" gives "a%20b%26c".
std::string QueryValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ' || c == '"' || c == '#' || c == '%' || c == '&' || c == '+' || c == '<' || c == '>')
      out += fmt::format("%{:02X}", u);
    else
      out += c;
  }
  return out;
}

std::string OrNull(const std::string& s) { return s.empty() ? "null" : s; }

// Counts bytes. A string of n bytes or fewer is returned whole; for example, "abcdef" with n = 4
// gives "cdef".
std::string LastChars(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(s.size() - n); }

}  // namespace

FeedbackPageFacts GatherFeedbackPageFacts() {
  const ProductLocations& loc = ProductLocations::Current();
  FeedbackPageFacts f;
  f.device_id = pylora::PyloraClient::PyloraDeviceId();
  // When the brand is empty after trimming, the model name read from the system files is used
  // instead.
  f.processor = base::Trim(envinfo::QueryCpuBrand().brand, base::kLineBlanks);
  if (f.processor.empty()) f.processor = envinfo::CpuModelName(envinfo::SystemFiles::Real());
  for (const auto& a : envinfo::EnumerateDisplayAdapters()) f.adapters.push_back(a.description);
  f.memory_gb = envinfo::QueryPhysicalMemoryGb();
  f.installer_version = Config().version;
  f.product_version = loc.ProductVersion();
  f.store_version = loc.KindVersion(kComponentStore);
  f.os_text = envinfo::QueryOsDisplayName();
  return f;
}

std::string BuildFeedbackPageUrl(const FeedbackPageFacts& f, const std::string& feedback_text) {
  std::string adapters;
  // Descriptions are joined with ';'; with no adapters the field is empty.
  for (size_t i = 0; i < f.adapters.size(); ++i) adapters += (i ? ";" : "") + f.adapters[i];
  const std::string base = base::settings::Get(base::settings::kFeedbackBaseUrl);
  // nickname is a fixed prefix plus the last four bytes of the device id. The avatar URL is
  // wrapped in double quotes, which are sent as %22. clientVersion falls back to
  // product|store|fixed tag when this package has no version. customInfo puts the feedback text,
  // or "null" when it is empty, in its second field.
  const std::pair<const char*, std::string> query[] = {
      {"nickname", "隐士" + LastChars(f.device_id, 4)},
      {"avatar", "\"" + base + base::settings::Get(base::settings::kFeedbackAvatarPath) + "\""},
      {"openid", f.device_id},
      {"clientInfo", fmt::format("{}|{}|{}", f.processor, adapters, f.memory_gb)},
      {"clientVersion", !f.installer_version.empty() ? f.installer_version
                                                     : fmt::format("{}|{}|{}", f.product_version, f.store_version, "Marovin")},
      {"osVersion", fmt::format("windows|{}", f.os_text)},
      {"customInfo", fmt::format("{}|{}|{}|{}|{}|{}", "kelvane-install", OrNull(feedback_text), "null", "null", "null", 0)},
  };
  std::string url = fmt::format("{}/product/{}", base, base::settings::Get(base::settings::kFeedbackProductId));
  // The first pair follows '?' and every later pair follows '&'.
  char separator = '?';
  for (const auto& [key, value] : query) {
    url += separator;
    url += key;
    url += '=';
    url += QueryValue(value);
    separator = '&';
  }
  return url;
}

// The desktop hand-off comes first. A failed open is only logged, and the diagnosis still starts.
void OpenUrlWithDiagnosis(const std::string& url, bool with_diagnosis) {
  if (!platform::OpenWithDesktop(url)) KLOG("open url fail: {}", url);
  if (!with_diagnosis) return;
  const std::string remote = StartDiagnosis();
  CopyDiagnosisInfo(remote, ResultCodeText());
}

// The diagnosis starts before the URL is built so that its remote path can serve as the feedback
// text.
void OpenFeedbackPage(bool with_diagnosis) {
  std::string feedback_text;
  if (with_diagnosis) {
    feedback_text = StartDiagnosis();
    CopyDiagnosisInfo(feedback_text, ResultCodeText());
  }
  // Without a package the page hears the result codes, never a path that names nothing.
  if (feedback_text.empty()) feedback_text = ResultCodeText();
  const std::string url = BuildFeedbackPageUrl(GatherFeedbackPageFacts(), feedback_text);
  if (!platform::OpenWithDesktop(url)) KLOG("open url fail: {}", url);
}

}  // namespace installer
