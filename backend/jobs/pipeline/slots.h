// Slot values of a workflow template, by slot name.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace movelta::embedded {
extern const std::string_view gvhmr_template;
extern const std::string_view sam3dbody_template;
extern const std::string_view mask_template;
}  // namespace movelta::embedded

namespace movelta::pipeline {

using Slots = std::map<std::string, std::string, std::less<>>;

// One input of one node of a workflow.
struct NodeInput {
  std::string_view node;
  std::string_view input;
};

}  // namespace movelta::pipeline
