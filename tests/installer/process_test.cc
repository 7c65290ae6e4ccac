// Two process objects in one test: each keeps the state of its own run.
#include <gtest/gtest.h>

#include "base/reg_helpers.h"
#include "common/scoped_sandbox.h"
#include "installer/engine/product_locations.h"
#include "installer/run/process.h"
#include "installer/services/diagnosis.h"
#include "installer/services/self_update.h"

namespace {

// Puts the product on the machine the way a finished install leaves it.
void InstallProduct(installer::ProductLocations& loc) {
  ASSERT_TRUE(base::reg::WriteString(base::reg::kHKLM, loc.KeyPath(installer::kComponentStore), "Version", "5.0.0.1").ok());
  const auto dir = loc.KindVersionDir(installer::kComponentStore);
  testing_support::WriteFile(dir / "KelvaneStore.exe", "x");
  testing_support::WriteFile(dir / "Kelvane.exe", "x");
  ASSERT_TRUE(base::reg::WriteString(base::reg::kHKLM, loc.ProductKey(), "Version", "5.0.0.100").ok());
  ASSERT_TRUE(loc.MarkInstallComplete().ok());
}

// A second process object made while the first lives starts from nothing of the first's:
// it answers for its own run whether the product was new, keeps its own self-update state
// and diagnosis count, and when it ends the first finds its own again.
TEST(TwoProcesses, ShareNothing) {
  testing_support::ScopedSandbox sandbox;
  installer::Process first;
  first.locations().SetProductName("Kelvane");
  EXPECT_TRUE(first.analytics().NewInstall());
  first.self_update().download_url = "https://127.0.0.1:9/first.exe";
  first.diagnosis().running = 2;
  InstallProduct(first.locations());
  {
    installer::Process second;
    second.locations().SetProductName("Kelvane");
    EXPECT_FALSE(second.analytics().NewInstall());
    EXPECT_EQ(installer::SelfUpdateDownloadUrl(), "");
    EXPECT_EQ(installer::DiagnosisThreadsRunning(), 0);
  }
  EXPECT_TRUE(first.analytics().NewInstall());  // fixed when the first run asked
  EXPECT_EQ(installer::SelfUpdateDownloadUrl(), "https://127.0.0.1:9/first.exe");
  EXPECT_EQ(installer::DiagnosisThreadsRunning(), 2);
  first.diagnosis().running = 0;
}

}  // namespace
