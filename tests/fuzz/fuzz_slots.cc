// Fuzzes the filling of workflow templates: any value lands in the workflow
// unchanged and never makes it invalid, whatever characters it holds; any
// template text is filled without reading past it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backend/jobs/pipeline/pipeline.h"
#include "backend/core/types.h"

using namespace movelta;
using namespace movelta::pipeline;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // Values: the input split at its first NUL into two names.
  size_t cut = input.find('\0');
  std::string video = input.substr(0, cut);
  std::string mask = cut == std::string::npos ? "" : input.substr(cut + 1);
  if (is_valid_utf8(video) && is_valid_utf8(mask)) {
    const WorkflowInputs inputs{video, mask, 25};
    for (const Pipeline* p : {&kGvhmr, &kSam3dBody, &kMask}) {
      auto workflow = instantiate(*p, inputs);
      check(workflow.ok());
      check((*workflow)["1"]["inputs"]["file"] == video);
    }
  }
  // The input as a template of its own, with slots of fuzzed values.
  Slots slots = {{"VIDEO_FILE", video}, {"MASK_FILE", mask}, {"PROMPT", "person"}};
  std::string filled = fill_slots(input, slots);
  if (input.find('$') == std::string::npos) check(filled == input);
  (void)instantiate_template(input, slots);
  return 0;
}
