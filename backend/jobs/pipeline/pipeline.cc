/*
 * Turns a pipeline's constant table into a workflow ComfyUI can run, and answers questions about
 * its nodes. Values flow from WorkflowInputs through slots_for into a map, fill_slots puts them in
 * the template text, and instantiate_template parses the result. The frame rate is set afterwards,
 * on the parsed JSON rather than in the text. The class lists are read from a workflow built the
 * same way, so they follow the template itself.
 */
#include "backend/jobs/pipeline/pipeline.h"

#include <algorithm>

namespace movelta::pipeline {

namespace {

// The value as it must appear between the quotes of a JSON string.
std::string json_string_body(const std::string& value) {
  // With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
  // default handler would throw here, outside the try of instantiate_template.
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
      // Where one slot's name begins another's, the longer wins: with slots VIDEO and VIDEO_FILE,
      // "$VIDEO_FILE" takes the second instead of leaving "_FILE" behind.
      if (rest.starts_with(slot.first) && (!match || slot.first.size() > match->first.size())) match = &slot;
    }
    if (match) {
      out += json_string_body(match->second);
      i = dollar + 1 + match->first.size();
    } else {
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

const Pipeline& engine_pipeline(Engine engine) { return engine == Engine::Gvhmr ? kGvhmr : kSam3dBody; }

std::vector<const Pipeline*> engine_pipelines(Engine engine) {
  if (engine == Engine::Gvhmr) return {&kMask, &kGvhmr};
  return {&kSam3dBody};
}

Slots slots_for(const Pipeline& pipeline, const WorkflowInputs& inputs) {
  Slots slots;
  for (const SlotSource& slot : pipeline.slots) {
    switch (slot.from) {
      case SlotSource::From::Video: slots.emplace(slot.name, inputs.video); break;
      case SlotSource::From::Mask: slots.emplace(slot.name, inputs.mask); break;
      case SlotSource::From::Text: slots.emplace(slot.name, slot.text); break;
    }
  }
  return slots;
}

Result<nlohmann::json> instantiate(const Pipeline& pipeline, const WorkflowInputs& inputs) {
  auto workflow = instantiate_template(pipeline.template_text(), slots_for(pipeline, inputs));
  if (!workflow) return workflow;
  const NodeInput at = pipeline.frame_rate_input;
  auto it = workflow->find(at.node);
  // A template without this node, or whose node has no "inputs", passes through unchanged and
  // without an error. Otherwise the number replaces whatever value the template had there.
  if (it != workflow->end() && it->is_object() && it->contains("inputs")) (*it)["inputs"][std::string(at.input)] = inputs.fps;
  return workflow;
}

std::optional<Stage> stage_for_node(const Pipeline& pipeline, std::string_view node_id) {
  for (const NodeStage& s : pipeline.stages) {
    if (s.node == node_id) return s.stage;
  }
  return std::nullopt;
}

Stage first_stage(const Pipeline& pipeline) {
  return pipeline.stages.empty() ? Stage::Preparing : pipeline.stages.front().stage;
}

std::vector<std::string> node_classes(const Pipeline& pipeline) {
  std::vector<std::string> classes;
  // Default inputs do here: video and mask are filled in as empty strings and only "class_type" is
  // read. A template that fails to parse gives an empty list.
  auto workflow = instantiate(pipeline, {});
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
  std::vector<std::string> classes;
  for (const Pipeline* pipeline : engine_pipelines(engine)) {
    auto more = node_classes(*pipeline);
    classes.insert(classes.end(), more.begin(), more.end());
  }
  // Each list comes sorted, but joined end to end they are not, and std::unique drops only
  // neighbouring duplicates.
  std::sort(classes.begin(), classes.end());
  classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
  return classes;
}

}  // namespace movelta::pipeline
