// The per-event screen facts come from a ScreenWatch: the screen is asked once, answered from
// memory while the answer is young, and asked again in the background (never on the
// caller's thread) once it is old.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "envinfo/screen_facts.h"

namespace {
using envinfo::ScreenInfo;
using envinfo::ScreenWatch;
using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

TEST(ScreenWatch, AsksOnceThenAgainInTheBackgroundWhenTheAnswerIsOld) {
  std::atomic<int> asked{0};
  std::atomic<int64_t> now_ms{0};
  // The second question waits until the test lets it go: Get must not wait for it.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ScreenWatch watch(
      [&] {
        int n = ++asked;
        if (n == 2) {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return release; });
        }
        ScreenInfo s;
        s.found = true;
        s.width = 1000 + n;
        s.height = 700;
        return s;
      },
      milliseconds(2000), [&] { return TimePoint(milliseconds(now_ms.load())); });

  EXPECT_EQ(watch.Get().width, 1001);  // the first question is answered on the caller's thread
  now_ms = 1500;
  EXPECT_EQ(watch.Get().width, 1001);
  EXPECT_EQ(asked.load(), 1);  // young enough: not asked again

  now_ms = 2500;
  EXPECT_EQ(watch.Get().width, 1001);  // old: the last answer at once, while it is asked again
  EXPECT_EQ(watch.Get().width, 1001);  // one question at a time
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  watch.WaitIdle();
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(watch.Get().width, 1002);

  now_ms = 4000;  // 1.5 s after the second question
  EXPECT_EQ(watch.Get().width, 1002);
  EXPECT_EQ(asked.load(), 2);
}

}  // namespace
