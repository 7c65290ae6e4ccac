// Fixture of the downloader tests: one real kelvane-services per test suite serving files
// with reproducible pseudo-random content, and helpers that run a download to its end and
// collect its diagnostic lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "segdl/downloader.h"
#include "support/services_process.h"
#include "support/temp_dir.h"

namespace segdl_test {

// Reproducible content of `size` bytes for `seed`.
std::string MakeContent(size_t size, uint64_t seed);
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

// Thread-safe collector of verbose lines.
class Lines {
 public:
  segdl::VerboseFunctor Sink();
  std::vector<std::string> Snapshot() const;
  bool Contains(const std::string& text) const;
  int Count(const std::string& text) const;
  // Waits until a line containing `text` arrives; false after `timeout_ms`.
  bool WaitFor(const std::string& text, int timeout_ms);
  std::string Dump() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

struct Outcome {
  segdl::Result result = segdl::Result::UNKNOWN_ERROR;
  segdl::Result callback_result = segdl::Result::UNKNOWN_ERROR;
  std::shared_ptr<Lines> lines;
  // What digest_functor received (options with a running_hash_type only).
  std::optional<std::string> digest;
};

struct FileStats {
  int64_t get = 0;
  int64_t head = 0;
  int64_t bytes_sent = 0;
};

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // Serves a file `name` of `size` bytes (created on first use) and returns its HTTP URL
  // with `query` appended (for example "?kv_throttle=100000").
  static std::string Url(const std::string& name, size_t size, const std::string& query = "");
  static std::string HttpsUrl(const std::string& name, size_t size, const std::string& query = "");
  static const std::string& Content(const std::string& name);
  static FileStats Stats(const std::string& name);
  // Stats once the server has stopped sending `name`: the connections of a stopped or killed
  // download may still count bytes that were queued for them for a moment after it ended.
  static FileStats SettledStats(const std::string& name);
  static kvtest::ServicesProcess& services() { return *services_; }
  static const std::filesystem::path& files_dir() { return files_->path(); }

  // Runs one download with `options` to its end (60 s at most).
  Outcome Download(segdl::Options options, const std::string& url, const std::filesystem::path& target);

  // A folder for this test's targets.
  kvtest::TempDir out_{"segdl-out-"};

 private:
  static kvtest::TempDir* files_;
  static kvtest::ServicesProcess* services_;
};

}  // namespace segdl_test
