#include "backend/jobs/pipeline/mask.h"

#include <array>
#include <utility>

namespace movelta::pipeline::mask {

namespace {

constexpr std::array<std::pair<std::string_view, Stage>, 8> kStages{{
    {"1", Stage::Preparing},
    {"2", Stage::Preparing},
    {"3", Stage::Preparing},
    {"4", Stage::Preparing},
    {"5", Stage::DetectingPerson},
    {"6", Stage::DetectingPerson},
    {"7", Stage::DetectingPerson},
    {"8", Stage::DetectingPerson},
}};

// The prefix is the "filename_prefix" of the template's video node, which
// also writes a picture of the first frame under that prefix.
constexpr std::array<OutputRule, 1> kRules{{
    {ArtifactKind::MaskVideo, "movelta_mask", ".mp4"},
}};

}  // namespace

std::string_view MaskPipeline::template_text() { return embedded::mask_template; }

Slots MaskPipeline::slots() const { return {{"VIDEO_FILE", video}, {"PROMPT", "person"}}; }

std::optional<Stage> MaskPipeline::stage_for_node(std::string_view node_id) {
  for (const auto& [id, stage] : kStages) {
    if (id == node_id) return stage;
  }
  return std::nullopt;
}

std::span<const OutputRule> MaskPipeline::output_rules() { return kRules; }

NodeInput MaskPipeline::frame_rate_input() { return {"8", "frame_rate"}; }

}  // namespace movelta::pipeline::mask
