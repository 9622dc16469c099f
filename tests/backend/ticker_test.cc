// A call repeated on a thread of its own until the ticker stops.
#include "backend/core/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace movelta {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, CallsAgainAndAgainAndNoneOnceStopped) {
  std::mutex mutex;
  std::condition_variable called;
  int calls = 0;
  Ticker ticker(1ms, [&] {
    std::lock_guard lock(mutex);
    ++calls;
    called.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(called.wait_for(lock, 60s, [&] { return calls >= 3; }));
  }
  ticker.stop();
  const int at_stop = calls;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls, at_stop) << "a call after stop() returned";
  ticker.stop();  // twice is fine
}

TEST(Ticker, AStopEndsTheWaitForTheNextCall) {
  std::atomic<int> calls{0};
  {
    Ticker ticker(std::chrono::hours(1), [&] { ++calls; });
  }  // the destructor returns at once, not in an hour
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace movelta
