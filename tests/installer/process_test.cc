// Two process objects in one test: each keeps the state of its own run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "base/reg_helpers.h"
#include "common/scoped_sandbox.h"
#include "installer/engine/product_locations.h"
#include "installer/run/process.h"
#include "installer/services/diagnosis.h"
#include "installer/services/installer_events.h"
#include "installer/services/self_update.h"
#include "pylora/pylora_client.h"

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

// The end of a run stops the analytics client only after the tasks that report with it have
// ended: a report still running finds the client, and the client goes once it returned.
TEST(RunAnalytics, StopWaitsForTheReportersBeforeItDropsTheClient) {
  testing_support::ScopedSandbox sandbox;
  installer::Process process;
  installer::RunAnalytics& analytics = process.analytics();
  analytics.set_client(std::make_shared<pylora::PyloraClient>());
  std::promise<void> started;
  std::atomic<bool> saw_client{false};
  ASSERT_NE(analytics.StartReporter("slow report",
                                    [&](std::stop_token) {
                                      started.set_value();
                                      std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                      saw_client = analytics.client() != nullptr;
                                    }),
            0u);
  started.get_future().wait();
  process.tasks().RequestStop();  // as the process's Shutdown does before it
  analytics.Stop(std::chrono::seconds(5));
  EXPECT_TRUE(saw_client);
  EXPECT_EQ(analytics.client(), nullptr);
  EXPECT_TRUE(process.tasks().Running().empty());
}

}  // namespace
