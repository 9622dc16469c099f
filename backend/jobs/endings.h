// What a job's record says of its end when the end is no failure of its own
// (a failure says its cause, failure_headline.h its headline): what a
// completed job made and in how long, where a cancelled or interrupted job
// stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/types.h"

namespace movelta {

// "121 frames in 4 min 12 s": the frames of the body's animation (see
// check_glb), and the time from the job's start (when it left the queue) to
// its end. "1 frame in 9 s"; "a body without motion in 9 s" for none.
std::string completed_message(std::size_t frames, std::uint64_t elapsed_ms);

// A span of time as people read it: "42 s", "3 min 08 s", "1 h 05 min".
std::string duration_text(std::uint64_t ms);

// Where a job stopped: "before it started" for one that never left the queue
// (it had no stage yet), else "while estimating motion" and so on.
std::string where_it_stopped(const std::optional<Stage>& stage);

// Who cut a job short.
enum class Interruption {
  // This program, as it quit: it ended the job's tools itself.
  Quit,
  // Found afterwards: the record was left unfinished by a program that is
  // gone, quit, killed or crashed.
  ProgramGone,
};

// "cancelled before it started" (a queued job), "cancelled while estimating
// motion".
std::string cancelled_message(const std::optional<Stage>& stage);

// "interrupted while estimating motion: Movelta was quit before the job
// ended", and so on.
std::string interrupted_message(const std::optional<Stage>& stage, Interruption by);

// Records kept before interrupted was a status of its own hold a failure
// whose message starts so.
inline constexpr std::string_view kOldInterruptedPrefix = "interrupted:";

// What a job says while it collects its results, its last step. Records
// kept before a finished job said what it made hold this as its message.
inline constexpr std::string_view kCollectingResults = "collecting results";

}  // namespace movelta
