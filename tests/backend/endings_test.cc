// What a job's record says of an end that is no failure: what it made and
// in how long, where it stopped.
#include "backend/jobs/endings.h"

#include <gtest/gtest.h>

namespace movelta {
namespace {

// Time is cut, not rounded, to whole seconds: 9'400 ms reads 9 s and 999 ms reads 0 s. From an
// hour on the seconds go too, so 1 h, 5 min and 59 s read 1 h 05 min. The smaller unit keeps two
// digits, as in 1 min 00 s.
TEST(Endings, ACompletedJobSaysWhatItMadeAndInHowLong) {
  struct Case {
    // No frames is a completed job as well, told as a body without motion; one frame takes the
    // singular.
    std::size_t frames;
    std::uint64_t ms;
    const char* message;
  } cases[] = {
      {121, 252'000, "121 frames in 4 min 12 s"},
      {1, 9'400, "1 frame in 9 s"},
      {0, 999, "a body without motion in 0 s"},
      {3000, 3'600'000 + 5 * 60'000 + 59'000, "3000 frames in 1 h 05 min"},
      {48, 60'000, "48 frames in 1 min 00 s"},
  };
  for (const auto& c : cases) EXPECT_EQ(completed_message(c.frames, c.ms), c.message);
}

TEST(Endings, ACancelledOrInterruptedJobSaysWhereItStopped) {
  // Both tails follow the same words on where the job stopped; which one is added depends on the
  // Interruption value alone.
  const std::string quit = ": Movelta was quit before the job ended";
  const std::string gone = ": Movelta was quit, or the process running the job ended, before the job did";
  struct Case {
    // Without a stage the job had not started, so the message names no stage and says "before it
    // started".
    std::optional<Stage> stage;
    const char* cancelled;
    std::string interrupted_by_quit, found_interrupted;
  } cases[] = {
      {std::nullopt, "cancelled before it started", "interrupted before it started" + quit,
       "interrupted before it started" + gone},
      {Stage::Preparing, "cancelled while preparing", "interrupted while preparing" + quit,
       "interrupted while preparing" + gone},
      {Stage::DetectingPerson, "cancelled while detecting person", "interrupted while detecting person" + quit,
       "interrupted while detecting person" + gone},
      {Stage::EstimatingMotion, "cancelled while estimating motion", "interrupted while estimating motion" + quit,
       "interrupted while estimating motion" + gone},
      {Stage::BuildingMesh, "cancelled while building mesh", "interrupted while building mesh" + quit,
       "interrupted while building mesh" + gone},
      {Stage::Finalizing, "cancelled while finalizing", "interrupted while finalizing" + quit,
       "interrupted while finalizing" + gone},
  };
  for (const auto& c : cases) {
    // The cancelled text differs in every row, so it serves as the row's name in a failed check.
    SCOPED_TRACE(c.cancelled);
    EXPECT_EQ(cancelled_message(c.stage), c.cancelled);
    EXPECT_EQ(interrupted_message(c.stage, Interruption::Quit), c.interrupted_by_quit);
    EXPECT_EQ(interrupted_message(c.stage, Interruption::ProgramGone), c.found_interrupted);
  }
}

}  // namespace
}  // namespace movelta
