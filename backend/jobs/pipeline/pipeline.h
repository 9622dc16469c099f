// The workflows the job engine knows how to run: each one's embedded
// template, the values for its slots, which stage each of its nodes belongs
// to, and how its outputs are picked up.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/jobs/artifacts.h"
#include "backend/jobs/pipeline/gvhmr.h"
#include "backend/jobs/pipeline/mask.h"
#include "backend/jobs/pipeline/sam3dbody.h"
#include "backend/core/result.h"
#include "backend/core/types.h"

namespace movelta::pipeline {

using gvhmr::GvhmrPipeline;
using mask::MaskPipeline;
using sam3dbody::Sam3dBodyPipeline;

// Replaces every "$NAME" of a slot by the slot's value, JSON-string escaped,
// in one pass over the template: text a value brings in is never searched
// again, and a "$" that starts no slot name stays as it is.
std::string fill_slots(std::string_view template_text, const Slots& slots);

// Fills and parses a template; a result that is not JSON is a BadEnvelope.
Result<nlohmann::json> instantiate_template(std::string_view template_text, const Slots& slots);

// The node classes that the workflows of an engine use (the gvhmr engine
// runs the mask workflow first), sorted, each once.
std::vector<std::string> engine_node_classes(Engine engine);

class AnyPipeline {
 public:
  using Variant = std::variant<GvhmrPipeline, Sam3dBodyPipeline, MaskPipeline>;

  AnyPipeline(GvhmrPipeline p) : p_(std::move(p)) {}
  AnyPipeline(Sam3dBodyPipeline p) : p_(std::move(p)) {}
  AnyPipeline(MaskPipeline p) : p_(std::move(p)) {}

  // The engine's pipeline; sam3dbody ignores the mask name.
  static AnyPipeline for_engine(Engine engine, std::string video, std::string mask, int fps = kDefaultFrameRate);

  std::string_view template_text() const;
  Slots slots() const;
  // The filled workflow, with the video's frame rate on the node that takes it.
  Result<nlohmann::json> instantiate() const;
  // Every node class the workflow uses, sorted, each once.
  std::vector<std::string> node_classes() const;
  std::optional<Stage> stage_for_node(std::string_view node_id) const;
  std::span<const OutputRule> output_rules() const;

  const Variant& variant() const { return p_; }

 private:
  Variant p_;
};

}  // namespace movelta::pipeline
