// Shared set-up of the analytics tests: a sandbox root, a running analytics sink on a free
// loopback port, and the AnalyticsPort setting pointing at it.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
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

// The stand-in's keys, made once per test program in a state folder of their own (removed at
// exit): a process wraps its transport key once, so every sink of the program shares them.
inline const std::filesystem::path& ProcessKeysStateDir() {
  struct Dir {
    std::filesystem::path path;
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pylora-keys-XXXXXX").string();
    return Dir{mkdtemp(tmpl.data())};
  }();
  return dir.path;
}
inline const analytics_sink::StandInKeys& ProcessKeys() {
  static const analytics_sink::StandInKeys keys =
      analytics_sink::EnsureStandInKeys(ProcessKeysStateDir()).value_or(analytics_sink::StandInKeys{});
  return keys;
}

class SinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // One key set for the whole test program: a process wraps its transport key once.
    analytics_sink::SinkOptions options;
    options.db_path = sandbox_.root() / "sink" / "events.db";
    options.private_key_pem = ProcessKeys().analytics_private_pem;
    sink_ = analytics_sink::AnalyticsSink::Start(options, &error);
    ASSERT_TRUE(sink_) << error;
    SetNumberSetting(base::settings::kAnalyticsPort, sink_->port());
    for (const auto& [name, value] : ProcessKeys().Settings()) SetStringSetting(name, value);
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
