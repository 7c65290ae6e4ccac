// A sandboxed installer run configuration talking to a real kelvane-services that
// describes a small release. Each test runs in its own process.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/hash.h"
#include "common/scoped_sandbox.h"
#include "installer/run/global_config.h"
#include "installer/run/process.h"
#include "installer/engine/product_locations.h"
#include "net/service_admin.h"

namespace installer_net_test {

class ServicesFixture : public ::testing::Test {
 protected:
  // Extra `serve` options before the services start.
  virtual std::vector<std::string> ExtraArgs() { return {}; }

  void SetUp() override {
    testing_support::WriteFile(release_ / "Kelvane.7z", "store archive bytes");
    testing_support::WriteFile(release_ / "Image.7z", std::string(4096, 'i'));
    testing_support::WriteFile(release_ / "release.json", R"({"version":"5.2.0.9","exp_id":"exp-7","components":[
      {"name":"Kelvane","type":1,"version":"5.2.0.9","file":"Kelvane.7z"},
      {"name":"Image","type":3,"version":"1.4.0.0","file":"Image.7z"}]})");
    std::vector<std::string> args = {"--release", release_.path().string()};
    for (auto& a : ExtraArgs()) args.push_back(a);
    services_ = std::make_unique<kvtest::ServicesProcess>(kvtest::ServicesOptions{.extra_args = args});
    std::string error;
    ASSERT_TRUE(services_->Start(&error)) << error;
    kvtest::UseServices(*services_);
    kvtest::SetSetting(base::settings::kUpdateRetryPauseMs, 0);
    installer::ProductLocations::Current().SetProductName("Kelvane");
    installer::Config().channel_id = 3100;
  }

  testing_support::ScopedSandbox sandbox_;
  installer::Process process_;  // each test's own run
  kvtest::TempDir release_;
  std::unique_ptr<kvtest::ServicesProcess> services_;
};

}  // namespace installer_net_test
