#include "backend/jobs/pipeline/pipeline.h"

namespace movelta::embedded {
extern const std::string_view sam3dbody_template;
}

namespace movelta::pipeline {

namespace {

constexpr SlotSource kSlots[] = {{"VIDEO_FILE", SlotSource::From::Video}};

// In the order ComfyUI runs them: both models load, the frames decode and
// the prompt is encoded before the tracking begins, so all of that is the
// job's preparation (SAM 3D Body's loader runs first, long before the node
// that uses it).
constexpr NodeStage kStages[] = {
    {"6", Stage::Preparing},            {"2", Stage::Preparing},        {"1", Stage::Preparing},
    {"3", Stage::Preparing},            {"4", Stage::Preparing},        {"5", Stage::DetectingPerson},
    {"7", Stage::EstimatingMotion, 10}, {"8", Stage::EstimatingMotion}, {"9", Stage::BuildingMesh, 4},
    {"10", Stage::BuildingMesh},
};

// Preview3D's copy of the model BuildPoseFile made.
constexpr OutputRule kOutputs[] = {{ArtifactKind::Glb, "preview3d_"}};

std::string_view template_text() { return embedded::sam3dbody_template; }

}  // namespace

constinit const Pipeline kSam3dBody = {
    .name = "sam3dbody",
    .template_text = template_text,
    .slots = kSlots,
    .stages = kStages,
    .output_rules = kOutputs,
    .frame_rate_input = {"9", "fps"},
};

}  // namespace movelta::pipeline
