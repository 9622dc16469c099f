#include "backend/jobs/endings.h"

#include "backend/jobs/stages.h"

namespace movelta {

std::string where_it_stopped(const std::optional<Stage>& stage) {
  if (!stage) return "before it started";
  return "while " + std::string(stage_label(*stage));
}

std::string interrupted_message(const std::optional<Stage>& stage, Interruption by) {
  const char* why = by == Interruption::Quit ? "Movelta was quit before the job ended"
                                             : "Movelta was quit, or the process running the job ended, before the job did";
  return "interrupted " + where_it_stopped(stage) + ": " + why;
}

}  // namespace movelta
