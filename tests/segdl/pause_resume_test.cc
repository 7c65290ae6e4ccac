// Pausing holds the transfers while the samplers keep reporting; resuming finishes the file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "download_test_base.h"

namespace segdl_test {
namespace {

namespace fs = std::filesystem;
using segdl::Result;
using namespace std::chrono_literals;

class PauseResumeTest : public DownloadTest {};

TEST_F(PauseResumeTest, PausedTaskReceivesNothingUntilResumed) {
  const fs::path target = out_ / "paused.bin";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> samples;
  std::vector<int64_t> speeds;
  segdl::Options o;
  o.thread_num = 2;
  segdl::Downloader d(o);
  // The progress callback stores each reported byte count and wakes the waiter. The speed callback
  // stores each speed sample. Both callbacks take `mu`, because they run off the test thread while
  // the test reads the same vectors.
  auto future = d.start(
      Url("paused.bin", 1024 * 1024, "?kv_throttle=300000"), target.string(), {},
      [&](int64_t, int64_t done) {
        std::lock_guard<std::mutex> lock(mu);
        samples.push_back(done);
        cv.notify_all();
      },
      [&](int64_t bytes) {
        std::lock_guard<std::mutex> lock(mu);
        speeds.push_back(bytes);
      });
  // Returns false if the samples have not reached `n` within 10 s, so the ASSERT fails instead of
  // hanging.
  auto wait_samples = [&](size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return samples.size() >= n; });
  };
  // Pausing only after the first sample makes sure the transfer is under way.
  ASSERT_TRUE(wait_samples(1));
  d.pause();
  size_t paused_at;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Taken under the lock, because callbacks may still be appending.
    paused_at = samples.size();
  }
  // One sample to let a callback in flight land, then three more that must not move.
  ASSERT_TRUE(wait_samples(paused_at + 4));
  {
    std::lock_guard<std::mutex> lock(mu);
    // Two later samples must carry the same byte count, so nothing was received between them.
    EXPECT_EQ(samples[paused_at + 1], samples[paused_at + 3]) << "bytes arrived while paused";
    // The pause must land before the whole 1 MiB arrives. Otherwise the test proves nothing.
    EXPECT_LT(samples.back(), 1024 * 1024);
    ASSERT_FALSE(speeds.empty());
    // The latest speed report must read zero while paused.
    EXPECT_EQ(speeds.back(), 0);
  }
  d.resume();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(future.get(), Result::SUCCESSED);
  EXPECT_TRUE(ReadFile(target) == Content("paused.bin"));
}

}  // namespace
}  // namespace segdl_test
