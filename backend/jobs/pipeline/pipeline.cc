/*
 * Turns a workflow template into a JSON graph: slot values go into the text first, the text is
 * then parsed, and the frame rate is set last, in the parsed tree. AnyPipeline holds one of three
 * workflow types in a variant and forwards its questions through std::visit, so a further type
 * must offer the same members. The node class lists come from the same filled templates, merged
 * over two workflows for the gvhmr engine.
 */
#include "backend/jobs/pipeline/pipeline.h"

#include <algorithm>
#include <tuple>

namespace movelta::pipeline {

namespace {

// The value as it must appear between the quotes of a JSON string.
std::string json_string_body(const std::string& value) {
  // With the replace handler, bytes that are not valid UTF-8 become replacement characters instead
  // of making dump throw. The value a"b is dumped as "a\"b", and cutting one character off each
  // end leaves a\"b.
  std::string quoted = nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

std::string fill_slots(std::string_view text, const Slots& slots) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t dollar = text.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, dollar - i));
    // The longest slot name that follows the "$", if any.
    std::string_view rest = text.substr(dollar + 1);
    const Slots::value_type* match = nullptr;
    for (const auto& slot : slots) {
      // Taking the longest name keeps the result independent of the map's order: with slots A and
      // AB, the text "$AB" is filled from AB, not from A followed by a stray "B".
      if (rest.starts_with(slot.first) && (!match || slot.first.size() > match->first.size())) match = &slot;
    }
    if (match) {
      out += json_string_body(match->second);
      i = dollar + 1 + match->first.size();
    } else {
      // Only the "$" is consumed, so the text after it is still searched: "$$A" keeps the first
      // "$" and fills the slot A.
      out += '$';
      i = dollar + 1;
    }
  }
  return out;
}

Result<nlohmann::json> instantiate_template(std::string_view template_text, const Slots& slots) {
  std::string filled = fill_slots(template_text, slots);
  try {
    return nlohmann::json::parse(filled);
  } catch (const nlohmann::json::exception& e) {
    return BackendError::bad_envelope(std::string("workflow template: ") + e.what());
  }
}

AnyPipeline AnyPipeline::for_engine(Engine engine, std::string video, std::string mask, int fps) {
  if (engine == Engine::Gvhmr) return GvhmrPipeline{std::move(video), std::move(mask), fps};
  return Sam3dBodyPipeline{std::move(video), fps};
}

std::string_view AnyPipeline::template_text() const {
  return std::visit([](const auto& p) { return p.template_text(); }, p_);
}

Slots AnyPipeline::slots() const {
  return std::visit([](const auto& p) { return p.slots(); }, p_);
}

Result<nlohmann::json> AnyPipeline::instantiate() const {
  auto workflow = instantiate_template(template_text(), slots());
  if (!workflow) return workflow;
  // std::visit needs one return type for all the workflow types, hence the tuple of owned strings
  // and the rate.
  auto [node, input, fps] = std::visit(
      [](const auto& p) {
        NodeInput at = p.frame_rate_input();
        return std::tuple(std::string(at.node), std::string(at.input), p.fps);
      },
      p_);
  auto it = workflow->find(node);
  // The rate is stored as a JSON number. A workflow without that node, or whose node has no
  // "inputs", is returned without it and is not an error.
  if (it != workflow->end() && it->is_object() && it->contains("inputs")) (*it)["inputs"][input] = fps;
  return workflow;
}

std::vector<std::string> AnyPipeline::node_classes() const {
  std::vector<std::string> classes;
  // A template that does not parse yields an empty list here; instantiate is the call that reports
  // the error.
  auto workflow = instantiate_template(template_text(), slots());
  if (workflow && workflow->is_object()) {
    for (const auto& [id, node] : workflow->items()) {
      if (node.is_object() && node.contains("class_type") && node["class_type"].is_string()) {
        classes.push_back(node["class_type"].get<std::string>());
      }
    }
  }
  std::sort(classes.begin(), classes.end());
  classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
  return classes;
}

std::vector<std::string> engine_node_classes(Engine engine) {
  std::vector<std::string> classes = AnyPipeline::for_engine(engine, "", "").node_classes();
  if (engine == Engine::Gvhmr) {
    auto mask = AnyPipeline(MaskPipeline{}).node_classes();
    classes.insert(classes.end(), mask.begin(), mask.end());
    // Two sorted lists joined end to end are not sorted, and unique drops only neighbouring
    // duplicates: {A, C} and {B, C} become {A, B, C, C}, then {A, B, C}.
    std::sort(classes.begin(), classes.end());
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
  }
  return classes;
}

std::optional<Stage> AnyPipeline::stage_for_node(std::string_view node_id) const {
  return std::visit([node_id](const auto& p) { return p.stage_for_node(node_id); }, p_);
}

std::span<const OutputRule> AnyPipeline::output_rules() const {
  return std::visit([](const auto& p) { return p.output_rules(); }, p_);
}

}  // namespace movelta::pipeline
