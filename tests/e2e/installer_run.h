// The ground every end-to-end run of the real installer stands on: a demo release built once
// per suite, a sandbox root per test, the services stand-in serving the release (and its
// pictures) with the installer's settings pointing at it, an analytics sink when a test
// wants to see the events, and the files the stand-in store leaves. One fixture object per
// test, used from the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics_sink.h"
#include "base/reg_helpers.h"
#include "base/settings.h"
#include "common/scoped_sandbox.h"
#include "platform/process.h"
#include "support/services_process.h"

namespace kvtest {

// One JSON value per non-empty line (a discarded value for a line that is not JSON).
inline std::vector<nlohmann::json> JsonLines(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(nlohmann::json::parse(l, nullptr, false));
  return out;
}

class InstallerRunTest : public ::testing::Test {
 protected:
  using Json = nlohmann::json;

  static void SetUpTestSuite() {
    release_ = std::filesystem::temp_directory_path() / ("kelvane-e2e-release-" + std::to_string(getpid()));
    std::filesystem::remove_all(release_);
    platform::StartOptions o;
    o.wait = true;
    o.quiet = true;
    auto r = platform::StartProcess(BinDir() / "kelvane-demo-release",
                                    {release_.string(), "--bin", BinDir().string(), "--runtime-mb", "1", "--image-mb", "2"}, o);
    ASSERT_EQ(r.exit_code, 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(release_); }

  void SetUp() override {
    Setting("AnalyticsPort", 9);  // nothing listens: events stay in the local store
    // The keys of the sink that StartSink starts (made in its folder now, so that a run before
    // the sink is up already encodes its events for it).
    std::string error;
    auto keys = analytics_sink::EnsureStandInKeys(sb_.root() / "sink", &error);
    ASSERT_TRUE(keys) << error;
    for (const auto& [name, value] : keys->Settings()) Setting(name, value);
    Setting("StoreStandInRunMs", 3000);
    Setting("UpdateRetryPauseMs", 0);
  }
  // Stores that the installer started in this sandbox are stopped.
  void TearDown() override {
    for (pid_t p : platform::FindProcessesByExeName("KelvaneStore.exe")) {
      std::error_code ec;
      std::filesystem::path exe = std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
      if (!ec && exe.string().rfind(sb_.root().string(), 0) == 0) kill(p, SIGTERM);
    }
  }

  // Serves `release` (the suite's release when empty) with extra serve options.
  void Serve(std::filesystem::path release = {}, std::vector<std::string> extra = {}) {
    if (release.empty()) release = release_;
    std::vector<std::string> args{"--release", release.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    services_ = std::make_unique<ServicesProcess>(ServicesOptions{.files_dir = release, .extra_args = args});
    std::string error;
    ASSERT_TRUE(services_->Start(&error)) << error;
    Setting("ServiceBaseUrl", services_->https_base());
    Setting("ServiceTestBaseUrl", services_->https_base() + "/test");
    Setting("CaFile", services_->ca_file().string());
    for (const auto& [name, value] : services_->key_settings()) Setting(name, value);
  }
  // Serves the suite's release with slow archives: the update answer points at URLs of the
  // file server paced at `bytes_per_second` per connection.
  void ServeThrottled(int bytes_per_second) {
    // The stand-in reads its answer file at each request: written once its port is known.
    const std::filesystem::path answer_file = sb_.root() / "answer.json";
    std::ofstream(answer_file) << "{}";
    Serve({}, {"--update-answer", answer_file.string()});
    Json answer = {{"code", 0}, {"msg", "success"}};
    Json data = Json::parse(std::ifstream(release_ / "release.json"));
    for (auto& c : data["components"])
      c["url"] = services_->http_base() + "/files/" + c["file"].get<std::string>() +
                 "?kv_throttle=" + std::to_string(bytes_per_second);
    answer["data"] = data;
    std::ofstream(answer_file) << answer.dump();
  }
  void Setting(const std::string& name, const std::string& value) {
    base::reg::WriteString(base::reg::kHKLM, base::settings::kKey, name, value);
  }
  void Setting(const std::string& name, int64_t value) { base::reg::WriteNumber(base::reg::kHKLM, base::settings::kKey, name, value); }

  static int Reap(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  // An analytics sink that takes every event, with AnalyticsPort pointing at it.
  void StartSink() {
    std::string error;
    sink_ = analytics_sink::StartAnalyticsSink(0, sb_.root() / "sink/events.db", analytics_sink::Behaviour::kAccept, &error);
    ASSERT_TRUE(sink_) << error;
    Setting("AnalyticsPort", sink_->port());
  }
  std::vector<analytics_sink::StoredEvent> SinkEvents(const std::string& code) {
    std::vector<analytics_sink::StoredEvent> out;
    if (auto all = analytics_sink::ReadEvents(sink_->db_path()))
      for (auto& e : *all)
        if (e.event_code == code) out.push_back(e);
    return out;
  }

  std::filesystem::path TempDir() { return sb_.root() / "tmp/Marovin/Kelvane"; }
  std::string Log() {
    std::ifstream in(TempDir() / "kelvane_install.log", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::filesystem::path StoreUrls() { return TempDir() / "store_urls.jsonl"; }
  static std::vector<Json> WaitForLines(const std::filesystem::path& file, size_t n) {
    for (int i = 0; i < 100; ++i) {
      auto lines = JsonLines(file);
      if (lines.size() >= n) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return JsonLines(file);
  }

  static inline std::filesystem::path release_;
  testing_support::ScopedSandbox sb_;
  std::unique_ptr<ServicesProcess> services_;
  std::unique_ptr<analytics_sink::AnalyticsSink> sink_;
};

}  // namespace kvtest
