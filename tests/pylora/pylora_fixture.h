// Shared set-up of the analytics tests: a sandbox root, a running analytics sink on a free
// loopback port, and the AnalyticsPort setting pointing at it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "analytics_sink.h"
#include "base/settings.h"
#include "common/scoped_sandbox.h"
#include "platform/registry.h"

namespace pylora_test {

inline void SetNumberSetting(const base::settings::NumberSetting& s, int64_t value) {
  platform::reg::CreateKey(platform::Hive::kLocalMachine, base::settings::kKey);
  platform::reg::SetValue(platform::Hive::kLocalMachine, base::settings::kKey, s.name,
                          platform::RegValue::Qword(static_cast<uint64_t>(value)));
}

inline void SetStringSetting(std::string_view name, const std::string& value) {
  platform::reg::CreateKey(platform::Hive::kLocalMachine, base::settings::kKey);
  platform::reg::SetValue(platform::Hive::kLocalMachine, base::settings::kKey, name, platform::RegValue::String(value));
}

// A port on which nothing listens (bound once, then released).
int UnusedPort();

class SinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    sink_ = analytics_sink::StartAnalyticsSink(0, sandbox_.root() / "sink" / "events.db",
                                               analytics_sink::Behaviour::kAccept, &error);
    ASSERT_TRUE(sink_) << error;
    SetNumberSetting(base::settings::kAnalyticsPort, sink_->port());
    for (const auto& [name, value] : sink_->keys().Settings()) SetStringSetting(name, value);
  }
  void TearDown() override {
    if (sink_) sink_->Stop();
  }
  std::vector<analytics_sink::StoredEvent> Events() {
    auto e = analytics_sink::ReadEvents(sink_->db_path());
    return e ? *e : std::vector<analytics_sink::StoredEvent>{};
  }

  testing_support::ScopedSandbox sandbox_;
  std::unique_ptr<analytics_sink::AnalyticsSink> sink_;
};

}  // namespace pylora_test
