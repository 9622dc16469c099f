/*
 * Supplies what AnyPipeline asks of this workflow: its template, the two file names for the
 * template's slots, the stage a node belongs to, the rules for its outputs and the node input that
 * takes the frame rate.
 */
#include "backend/jobs/pipeline/gvhmr.h"

#include <array>
#include <utility>

namespace movelta::pipeline::gvhmr {

namespace {

constexpr std::array<std::pair<std::string_view, Stage>, 5> kStages{{
    {"1", Stage::Preparing},
    {"2", Stage::Preparing},
    {"3", Stage::Preparing},
    {"4", Stage::EstimatingMotion},
    {"5", Stage::BuildingMesh},
}};

constexpr std::array<OutputRule, 2> kRules{{
    {ArtifactKind::Glb, "smpl_anim_"},
    {ArtifactKind::SmplParamsNpz, "smpl_params_"},
}};

}  // namespace

std::string_view GvhmrPipeline::template_text() { return embedded::gvhmr_template; }

Slots GvhmrPipeline::slots() const { return {{"VIDEO_FILE", video}, {"MASK_FILE", mask}}; }

// Searches the table for the exact id; one that is not listed, such as "6", gives no stage rather
// than a default one.
std::optional<Stage> GvhmrPipeline::stage_for_node(std::string_view node_id) {
  for (const auto& [id, stage] : kStages) {
    if (id == node_id) return stage;
  }
  return std::nullopt;
}

std::span<const OutputRule> GvhmrPipeline::output_rules() { return kRules; }

NodeInput GvhmrPipeline::frame_rate_input() { return {"5", "fps"}; }

}  // namespace movelta::pipeline::gvhmr
