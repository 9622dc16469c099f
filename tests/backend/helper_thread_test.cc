/*
 * Checks share_steps, which runs a callback for the indexes below a count and splits them between
 * the calling thread and a helper thread. The tests cover single execution, the helper's part in
 * the work, several callers at once and a step that throws. Steps write to plain vector slots
 * without a lock, so reading the slots afterwards relies on share_steps finishing the steps, and
 * making their writes visible, before it returns. The test of the helper's share needs a second
 * processor and is skipped without one.
 */
#include "backend/core/helper_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace movelta {
namespace {

TEST(ShareSteps, EveryStepRunsOnceAndTheCallerSeesWhatItWrote) {
  // Covers no steps at all, a single step with nothing to share, and far more steps than threads.
  for (int count : {0, 1, 2, 3, 64, 5000}) {
    SCOPED_TRACE(count);
    std::vector<int> runs(static_cast<size_t>(count), 0), squares(static_cast<size_t>(count), 0);
    share_steps(count, [&](int i) {
      ++runs[static_cast<size_t>(i)];
      squares[static_cast<size_t>(i)] = i * i;
    });
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(runs[static_cast<size_t>(i)], 1) << "step " << i;
      ASSERT_EQ(squares[static_cast<size_t>(i)], i * i) << "step " << i;
    }
  }
}

TEST(ShareSteps, TheHelperThreadTakesAShareOfTheSteps) {
  // With one thread for both steps, step 0 could wait for ever for a step 1 that nobody else is
  // there to run.
  if (!helper_thread_available()) GTEST_SKIP() << "the tests may run on one processor only: there is no helper";
  // Asleep, kept awake ahead of the steps, and still awake from the call
  // before: the helper picks up the offer each way.
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    if (call == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // it sleeps by then
    if (call == 1) keep_helper_awake(std::chrono::milliseconds(50));
    // Step 0 waits for step 1 to have run: whichever thread takes step 0,
    // only the other one can run step 1.
    std::mutex mu;
    std::condition_variable cv;
    bool second_ran = false;
    std::thread::id first_thread, second_thread;
    share_steps(2, [&](int i) {
      std::unique_lock lock(mu);
      if (i == 0) {
        first_thread = std::this_thread::get_id();
        // Waiting lets go of the mutex, which the other thread needs to run step 1. The predicate
        // also covers step 1 having finished first, when its notification came before anyone
        // waited.
        cv.wait(lock, [&] { return second_ran; });
      } else {
        second_thread = std::this_thread::get_id();
        second_ran = true;
        cv.notify_all();
      }
    });
    EXPECT_NE(first_thread, second_thread);
  }
}

TEST(ShareSteps, CallersAtTheSameTimeEachHaveAllTheirStepsRun) {
  constexpr int kCallers = 4, kCalls = 50, kSteps = 40;
  std::vector<std::vector<int>> runs(kCallers, std::vector<int>(kSteps, 0));
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&runs, c] {
      // Each caller has its own row, and within one call no two steps touch the same slot. Across
      // 50 calls a slot must end at exactly 50: less means a lost step, more a repeated one.
      for (int k = 0; k < kCalls; ++k) share_steps(kSteps, [&](int i) { ++runs[static_cast<size_t>(c)][static_cast<size_t>(i)]; });
    });
  }
  for (auto& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) {
    for (int i = 0; i < kSteps; ++i) EXPECT_EQ(runs[static_cast<size_t>(c)][static_cast<size_t>(i)], kCalls) << c << " " << i;
  }
}

TEST(ShareSteps, AStepsExceptionReachesTheCallerAndTheHelperServesTheNextCall) {
  // The throwing step may land on either thread. On the helper the exception has to be carried
  // over to the caller, as one that escapes a thread ends the program.
  EXPECT_THROW(share_steps(100, [](int i) {
                 if (i == 37) throw std::runtime_error("step 37 failed");
               }),
               std::runtime_error);
  std::vector<int> runs(100, 0);
  share_steps(100, [&](int i) { ++runs[static_cast<size_t>(i)]; });
  // Counting the slots that hold 1 catches both a step that was left out and one that ran twice.
  EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), 100);
}

}  // namespace
}  // namespace movelta
