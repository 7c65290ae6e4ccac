// The readers of the update and policy answers on arbitrary bytes: they must never crash or
// throw, and a valid update answer must survive its stored form unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/service_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  net::UpdateAnswer update = net::ReadUpdateAnswer(text);
  if (update.status == net::UpdateAnswer::Status::kOk) {
    nlohmann::json stored = net::ClientUpdateInfoToJson(update.info);
    data::ClientUpdateInfo back = net::ClientUpdateInfoFromJson(stored);
    if (back.version != update.info.version || back.exp_id != update.info.exp_id ||
        back.components.size() != update.info.components.size())
      std::abort();
    for (size_t i = 0; i < back.components.size(); ++i) {
      const auto& a = back.components[i];
      const auto& b = update.info.components[i];
      if (a.size != b.size || a.type != b.type || a.name != b.name || a.url != b.url || a.md5 != b.md5 ||
          a.version != b.version)
        std::abort();
    }
  }
  net::PolicyAnswer policy = net::ReadPolicyAnswer(text);
  if (policy.status != net::PolicyAnswer::Status::kOk && !policy.download_url.empty()) std::abort();
  return 0;
}
