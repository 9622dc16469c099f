// Where a job's progress stands in each stage, and the stage's word for the
// user.
#pragma once

#include <optional>
#include <string_view>

#include "backend/core/types.h"

namespace movelta {

// The progress a job has when it enters the stage.
float stage_base_progress(Stage stage);
// "detecting person", and so on.
std::string_view stage_label(Stage stage);
// The progress a run event of `stage` sets, with its completion fraction if
// any: the stage's base, and up to a tenth more as the fraction goes to 1.
float stage_progress(Stage stage, std::optional<float> fraction);

}  // namespace movelta
