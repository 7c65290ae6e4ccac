#include "envinfo/background_scans.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/reg_helpers.h"
#include "envinfo/opengl_demo.h"
#include "envinfo/product_keys.h"
#include "sandbox.h"

namespace {
using envinfo::BackgroundScans;
using namespace std::chrono_literals;

// Scans that take a while and count how often they ran and how many have finished.
struct SlowScans {
  std::atomic<int> demo_runs{0}, security_runs{0}, finished{0};
  BackgroundScans::Options Options(const std::string& exe_name) {
    BackgroundScans::Options o;
    o.exe_name = exe_name;
    o.store_version_dir = [] { return std::filesystem::path("/nowhere"); };
    o.run_opengl_demo = [this](const std::filesystem::path&) {
      ++demo_runs;
      std::this_thread::sleep_for(300ms);
      ++finished;
      return 0;
    };
    o.detect_security = [this] {
      ++security_runs;
      std::this_thread::sleep_for(300ms);
      ++finished;
      return int64_t{0};
    };
    return o;
  }
};

class BackgroundScansTest : public envinfo_test::SandboxTest {};

// Many threads ask at once: each scan starts once; destroying the object while both still
// run waits for them (nothing runs on after its owner).
TEST_F(BackgroundScansTest, ScansStartOnceAndTheOwnerJoinsThemWhenDestroyed) {
  SlowScans scans;
  auto owner = std::make_unique<BackgroundScans>(scans.Options("KelvaneStore.exe"));
  std::vector<std::thread> askers;
  for (int i = 0; i < 8; ++i) {
    askers.emplace_back([&owner] {
      EXPECT_EQ(owner->QueryOpenGlDemoResult(), envinfo::kOpenGlDemoUnknown);
      EXPECT_EQ(owner->QuerySecuritySoftwareType(), 0);
    });
  }
  for (auto& t : askers) t.join();
  EXPECT_LT(scans.finished.load(), 2);  // still running
  owner.reset();
  EXPECT_EQ(scans.demo_runs.load(), 1);
  EXPECT_EQ(scans.security_runs.load(), 1);
  EXPECT_EQ(scans.finished.load(), 2);
}

// Recorded values are answered (the OpenGL check then never runs); only the store scans for
// security products, once, whatever is recorded.
TEST_F(BackgroundScansTest, RecordedValuesAreAnsweredAndOnlyTheStoreScans) {
  struct Case {
    const char* exe_name;
    bool recorded;
    int security_runs;
  } cases[] = {{"KelvaneInstaller.exe", false, 0}, {"KelvaneStore.exe", false, 1}, {"KelvaneStore.exe", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.exe_name << (c.recorded ? " recorded" : ""));
    if (c.recorded) {
      base::reg::WriteNumber(base::reg::kHKLM, envinfo::keys::kEnv, "OpenglDemoResult", 3);
      base::reg::WriteNumber(base::reg::kHKLM, base::reg::kProductKey, "SecuritySoftwareType", 10);
    }
    SlowScans scans;
    {
      BackgroundScans owner(scans.Options(c.exe_name));
      if (c.recorded) {
        EXPECT_EQ(owner.QuerySecuritySoftwareType(), 10);
        EXPECT_EQ(owner.QuerySecuritySoftwareType(), 10);
      } else {
        owner.QuerySecuritySoftwareType();
      }
      EXPECT_EQ(owner.QueryOpenGlDemoResult(), c.recorded ? 3 : envinfo::kOpenGlDemoUnknown);
    }
    EXPECT_EQ(scans.demo_runs.load(), c.recorded ? 0 : 1);
    EXPECT_EQ(scans.security_runs.load(), c.security_runs);
  }
}

}  // namespace
