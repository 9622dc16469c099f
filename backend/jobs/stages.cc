#include "backend/jobs/stages.h"

#include <cmath>

namespace movelta {

float stage_base_progress(Stage stage) {
  switch (stage) {
    case Stage::Preparing: return 0.05f;
    case Stage::DetectingPerson: return 0.30f;
    case Stage::EstimatingMotion: return 0.60f;
    case Stage::BuildingMesh: return 0.85f;
    case Stage::Finalizing: return 0.95f;
  }
  return 0.05f;
}

float stage_end_progress(Stage stage) {
  switch (stage) {
    case Stage::Preparing: return stage_base_progress(Stage::DetectingPerson);
    case Stage::DetectingPerson: return stage_base_progress(Stage::EstimatingMotion);
    case Stage::EstimatingMotion: return stage_base_progress(Stage::BuildingMesh);
    case Stage::BuildingMesh: return stage_base_progress(Stage::Finalizing);
    case Stage::Finalizing: return 1.0f;
  }
  return 1.0f;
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

float stage_share(Stage stage, float fraction) {
  const float base = stage_base_progress(stage);
  const float end = stage_end_progress(stage);
  if (!(fraction > 0.0f)) return base;  // NaN too
  // At the end exactly the next stage's base: base + (end - base) may miss
  // it by the last bit, and the bar would then step back on entering it.
  if (fraction >= 1.0f) return end;
  // The product is rounded to float before the sum on every platform: the
  // backend is built with -ffp-contract=off, so no compiler fuses the two
  // into one instruction, which would change the value (and the shortest
  // text of it that the wire carries).
  const float span = end - base;
  return std::fmin(base + span * fraction, end);
}

}  // namespace movelta
