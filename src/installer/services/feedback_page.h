// The feedback page on the maker's feedback service and the shell hand-off of help links:
// the page's URL carries the machine, the versions and a feedback text (the diagnosis
// upload's remote path, or the run's result codes). Meant for the window thread; the URL
// builder is pure and safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace installer {

struct FeedbackPageFacts {
  std::string device_id;
  std::string processor;
  std::vector<std::string> adapters;  // display-adapter descriptions
  int memory_gb = 0;                  // installed memory, whole GiB
  std::string installer_version;      // version of this install package; may be empty
  std::string product_version;
  std::string store_version;
  std::string os_text;
};

FeedbackPageFacts GatherFeedbackPageFacts();

// "<FeedbackBaseUrl>/product/<FeedbackProductId>?nickname=…&avatar=…&openid=…&clientInfo=…
// &clientVersion=…&osVersion=…&customInfo=…", keys in that order. Values are inserted as
// they are except for the characters that would end or split a query value (blank, '"',
// '#', '%', '&', '+', '<', '>', control characters), which are percent-encoded.
std::string BuildFeedbackPageUrl(const FeedbackPageFacts& facts, const std::string& feedback_text);

// Opens `url` with the desktop; with diagnosis, also starts a diagnosis and puts its
// clipboard text in place.
void OpenUrlWithDiagnosis(const std::string& url, bool with_diagnosis);
// Opens the feedback page. With diagnosis the feedback text is the remote path of a new
// diagnosis (whose clipboard text is set too), without it the result-code text.
void OpenFeedbackPage(bool with_diagnosis);

}  // namespace installer
