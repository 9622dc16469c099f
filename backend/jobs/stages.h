// Where a job's progress stands in each stage, and the stage's word for the
// user.
#pragma once

#include <string_view>

#include "backend/core/types.h"

namespace movelta {

// The progress a job has when it enters the stage. Each stage's share of
// the bar runs from its base to the next stage's base (to 1 after the
// last): preparing from 0.05, where a job starts.
float stage_base_progress(Stage stage);
// Where the stage's share ends: the next stage's base, or 1.
float stage_end_progress(Stage stage);
// "detecting person", and so on.
std::string_view stage_label(Stage stage);
// The progress `fraction` (0..1, clamped) of the way through the stage's
// share: the base at 0, the next stage's base exactly at 1.
float stage_share(Stage stage, float fraction);

}  // namespace movelta
