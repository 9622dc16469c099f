// What a job's record says of its end when the end is no failure of its own
// (a failure says its cause, failure_headline.h its headline): where an
// interrupted job stopped, and why.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/core/types.h"

namespace movelta {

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

// "interrupted while estimating motion: Movelta was quit before the job
// ended", and so on.
std::string interrupted_message(const std::optional<Stage>& stage, Interruption by);

// Records kept before interrupted was a status of its own hold a failure
// whose message starts so.
inline constexpr std::string_view kOldInterruptedPrefix = "interrupted:";

}  // namespace movelta
