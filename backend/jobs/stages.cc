#include "backend/jobs/stages.h"

#include <algorithm>

namespace movelta {

float stage_base_progress(Stage stage) {
  switch (stage) {
    case Stage::Preparing: return 0.15f;
    case Stage::DetectingPerson: return 0.30f;
    case Stage::EstimatingMotion: return 0.60f;
    case Stage::BuildingMesh: return 0.85f;
    case Stage::Finalizing: return 0.95f;
  }
  return 0.15f;
}

std::string_view stage_label(Stage stage) {
  switch (stage) {
    case Stage::Preparing: return "preparing";
    case Stage::DetectingPerson: return "detecting person";
    case Stage::EstimatingMotion: return "estimating motion";
    case Stage::BuildingMesh: return "building mesh";
    case Stage::Finalizing: return "finalizing";
  }
  return "preparing";
}

float stage_progress(Stage stage, std::optional<float> fraction) {
  const float base = stage_base_progress(stage);
  if (!fraction) return base;
  // The product is rounded to float before the sum on every platform: the
  // backend is built with -ffp-contract=off, so no compiler fuses the two
  // into one instruction, which would change the value (and the shortest
  // text of it that the wire carries).
  const float step = 0.1f;
  return std::min(base + step * *fraction, base + step);
}

}  // namespace movelta
