/*
 * Fills a workflow template's slots, parses the result as JSON, and forwards the questions about
 * stages and outputs to the workflow type held in a variant. Filling works on text and comes
 * before parsing, so each value has to be escaped for the JSON string it lands in.
 */
#include "backend/pipeline/pipeline.h"

namespace movelta::pipeline {

namespace {

// The value as it must appear between the quotes of a JSON string.
std::string json_string_body(const std::string& value) {
  // Dumping the value as JSON does the escaping; invalid UTF-8 is replaced instead of raising an
  // exception, which instantiate_template would not catch, as it fills the slots outside its try
  // block.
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
      // A longer name wins over a shorter one that is its prefix, whichever comes first in the
      // map.
      if (rest.starts_with(slot.first) && (!match || slot.first.size() > match->first.size())) match = &slot;
    }
    if (match) {
      out += json_string_body(match->second);
      // Continues after the slot name in the template, so a "$" inside the inserted value is left
      // alone.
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

AnyPipeline AnyPipeline::for_engine(Engine engine, std::string video, std::string mask) {
  // Each engine other than Gvhmr gets the Sam3dBody workflow, and the mask name is then unused.
  if (engine == Engine::Gvhmr) return GvhmrPipeline{std::move(video), std::move(mask)};
  return Sam3dBodyPipeline{std::move(video)};
}

std::string_view AnyPipeline::template_text() const {
  return std::visit([](const auto& p) { return p.template_text(); }, p_);
}

Slots AnyPipeline::slots() const {
  return std::visit([](const auto& p) { return p.slots(); }, p_);
}

Result<nlohmann::json> AnyPipeline::instantiate() const { return instantiate_template(template_text(), slots()); }

std::optional<Stage> AnyPipeline::stage_for_node(std::string_view node_id) const {
  return std::visit([node_id](const auto& p) { return p.stage_for_node(node_id); }, p_);
}

std::span<const OutputRule> AnyPipeline::output_rules() const {
  return std::visit([](const auto& p) { return p.output_rules(); }, p_);
}

}  // namespace movelta::pipeline
