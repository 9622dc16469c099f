/*
 * Supplies what AnyPipeline asks of this workflow: the template, its single slot value, the stage
 * of a node, the output rule and the input for the frame rate.
 */
#include "backend/jobs/pipeline/sam3dbody.h"

#include <array>
#include <utility>

namespace movelta::pipeline::sam3dbody {

namespace {

// Ids are compared as whole strings, so "10" does not match the entry for "1".
constexpr std::array<std::pair<std::string_view, Stage>, 10> kStages{{
    {"1", Stage::Preparing},
    {"2", Stage::Preparing},
    {"3", Stage::Preparing},
    {"4", Stage::Preparing},
    {"5", Stage::DetectingPerson},
    {"6", Stage::EstimatingMotion},
    {"7", Stage::EstimatingMotion},
    {"8", Stage::EstimatingMotion},
    {"9", Stage::BuildingMesh},
    {"10", Stage::BuildingMesh},
}};

constexpr std::array<OutputRule, 1> kRules{{
    {ArtifactKind::Glb, "preview3d_"},
}};

}  // namespace

std::string_view Sam3dBodyPipeline::template_text() { return embedded::sam3dbody_template; }

// There is no mask slot, which is why AnyPipeline::for_engine drops the mask name for this
// workflow.
Slots Sam3dBodyPipeline::slots() const { return {{"VIDEO_FILE", video}}; }

std::optional<Stage> Sam3dBodyPipeline::stage_for_node(std::string_view node_id) {
  for (const auto& [id, stage] : kStages) {
    if (id == node_id) return stage;
  }
  // An id outside the table has no stage.
  return std::nullopt;
}

std::span<const OutputRule> Sam3dBodyPipeline::output_rules() { return kRules; }

NodeInput Sam3dBodyPipeline::frame_rate_input() { return {"9", "fps"}; }

}  // namespace movelta::pipeline::sam3dbody
