#include "envinfo/product_facts.h"

#include <mutex>

#include "base/settings.h"
#include "platform/shell_folders.h"

namespace envinfo {
namespace {
std::mutex g_mu;
// The registered facts. Readers copy the pointer under the lock and hold their own share, so
// a facts object that is replaced (or cleared by its owner at shutdown) ends with its last
// reader; every thread that asks has been joined by its owner before the program's statics go.
std::shared_ptr<ProductFacts> g_facts;
}  // namespace

std::string ProductFacts::AnalyticsAppKey() { return base::settings::Get(base::settings::kAnalyticsAppKey); }

std::filesystem::path ProductFacts::TempProductDir() { return platform::TempDir() / "Marovin" / "Kelvane"; }

void SetProductFacts(std::shared_ptr<ProductFacts> facts) {
  std::lock_guard lock(g_mu);
  g_facts = std::move(facts);
}

std::shared_ptr<ProductFacts> GetProductFacts() {
  std::lock_guard lock(g_mu);
  if (!g_facts) g_facts = std::make_shared<ProductFacts>();
  return g_facts;
}

}  // namespace envinfo
