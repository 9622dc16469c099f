#include "backend/jobs/endings.h"

#include <cstdio>

#include "backend/jobs/stages.h"

namespace movelta {

std::string completed_message(std::size_t frames, std::uint64_t elapsed_ms) {
  const std::string made = frames == 0   ? std::string("a body without motion")
                           : frames == 1 ? std::string("1 frame")
                                         : std::to_string(frames) + " frames";
  return made + " in " + duration_text(elapsed_ms);
}

std::string duration_text(std::uint64_t ms) {
  const unsigned long long s = ms / 1000;
  char text[48];
  if (s < 60) {
    std::snprintf(text, sizeof text, "%llu s", s);
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%llu min %02llu s", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%llu h %02llu min", s / 3600, s / 60 % 60);
  }
  return text;
}

std::string where_it_stopped(const std::optional<Stage>& stage) {
  if (!stage) return "before it started";
  return "while " + std::string(stage_label(*stage));
}

std::string cancelled_message(const std::optional<Stage>& stage) { return "cancelled " + where_it_stopped(stage); }

std::string interrupted_message(const std::optional<Stage>& stage, Interruption by) {
  const char* why = by == Interruption::Quit ? "Movelta was quit before the job ended"
                                             : "Movelta was quit, or the process running the job ended, before the job did";
  return "interrupted " + where_it_stopped(stage) + ": " + why;
}

}  // namespace movelta
