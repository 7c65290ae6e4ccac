#include "envinfo/product_facts.h"

#include <mutex>

#include "base/settings.h"
#include "platform/shell_folders.h"

namespace envinfo {
namespace {
std::mutex g_mu;
// Made on first use and never destroyed: the detached start-up thread may still ask for the
// facts while the process exits.
std::shared_ptr<ProductFacts>* g_facts = nullptr;

std::shared_ptr<ProductFacts>& FactsLocked() {
  if (!g_facts) g_facts = new std::shared_ptr<ProductFacts>;
  return *g_facts;
}
}  // namespace

std::string ProductFacts::AnalyticsAppKey() { return base::settings::Get(base::settings::kAnalyticsAppKey); }

std::filesystem::path ProductFacts::TempProductDir() { return platform::TempDir() / "Marovin" / "Kelvane"; }

void SetProductFacts(std::shared_ptr<ProductFacts> facts) {
  std::lock_guard lock(g_mu);
  FactsLocked() = std::move(facts);
}

std::shared_ptr<ProductFacts> GetProductFacts() {
  std::lock_guard lock(g_mu);
  auto& facts = FactsLocked();
  if (!facts) facts = std::make_shared<ProductFacts>();
  return facts;
}

}  // namespace envinfo
