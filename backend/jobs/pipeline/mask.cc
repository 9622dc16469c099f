#include "backend/jobs/pipeline/pipeline.h"

namespace movelta::embedded {
extern const std::string_view mask_template;
}

namespace movelta::pipeline {

namespace {

constexpr SlotSource kSlots[] = {
    {"VIDEO_FILE", SlotSource::From::Video},
    {"PROMPT", SlotSource::From::Text, "person"},
};

// In the order ComfyUI runs them: the first graph of a GVHMR job, whose
// loading is the job's preparation, as for SAM 3D Body.
constexpr NodeStage kStages[] = {
    {"2", Stage::Preparing},       {"1", Stage::Preparing},           {"3", Stage::Preparing},
    {"4", Stage::Preparing},       {"5", Stage::DetectingPerson, 10}, {"6", Stage::DetectingPerson},
    {"7", Stage::DetectingPerson}, {"8", Stage::DetectingPerson, 2},
};

// The prefix is the "filename_prefix" of the template's video node, which
// also writes a picture of the first frame under that prefix.
constexpr OutputRule kOutputs[] = {{ArtifactKind::MaskVideo, "movelta_mask", ".mp4"}};

std::string_view template_text() { return embedded::mask_template; }

}  // namespace

constinit const Pipeline kMask = {
    .name = "mask",
    .template_text = template_text,
    .slots = kSlots,
    .stages = kStages,
    .output_rules = kOutputs,
    .frame_rate_input = {"8", "frame_rate"},
};

}  // namespace movelta::pipeline
