// The workflows the job engine runs, each a constant: its embedded template,
// where the job's values go in it, which stage each of its nodes belongs to,
// how its outputs are picked up, and the node input that takes the video's
// frame rate. Adding an engine is adding one such table and its template.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/result.h"
#include "backend/core/types.h"
#include "backend/jobs/artifacts.h"
#include "backend/jobs/video.h"

namespace movelta::pipeline {

// The values of a template's slots ("$NAME" in its text), by name.
using Slots = std::map<std::string, std::string, std::less<>>;

// What a job gives a workflow.
struct WorkflowInputs {
  std::string video;  // the server-side name of the uploaded video
  std::string mask;   // the server-side name of its person mask (GVHMR)
  int fps = kDefaultFrameRate;  // frames per second of the video
};

// One slot of a template and what fills it.
struct SlotSource {
  enum class From { Video, Mask, Text };
  std::string_view name;
  From from;
  std::string_view text = {};  // for From::Text
};

// How far a node that makes no progress bar has gone, by what it writes in
// the server's log: its reader takes each line the server logs during the
// run, and keeps here what it needs across lines.
struct NodeLog {
  // The frames the node works through: the video's, until a line says.
  std::optional<std::int64_t> frames;
  // 0..1, only ever growing; what the lines so far say.
  float fraction = 0.0f;
  // Whether any line has said how far the node is.
  bool told = false;
};
using NodeLogReader = void (*)(NodeLog& log, std::string_view line);

// The stage a node of the graph reports its progress in, and its share of
// that stage's share of the bar, as a weight among the stage's: what loads
// a model or a video counts 1, the long work of a stage (tracking,
// inference) more, so that the bar moves about as the time goes. A node
// that tells its progress only in the server's log has a reader of it.
struct NodeStage {
  std::string_view node;
  Stage stage;
  int weight = 1;
  NodeLogReader log = nullptr;
};

// One input of one node of a workflow.
struct NodeInput {
  std::string_view node;
  std::string_view input;
};

struct Pipeline {
  std::string_view name;  // "gvhmr", "sam3dbody", "mask"
  // The embedded template (a function: the text is in another file's
  // static data, which may be set up after this table).
  std::string_view (*template_text)();
  std::span<const SlotSource> slots;
  // In the order ComfyUI runs the nodes (see comfy_execution/graph.py:
  // the nodes an output node needs, depth first, in the order of their
  // input names), so that the stages follow one another as listed; a node
  // not listed reports no stage.
  std::span<const NodeStage> stages;
  std::span<const OutputRule> output_rules;
  NodeInput frame_rate_input;
};

// GVHMR's motion recovery from the video and its person mask.
extern const Pipeline kGvhmr;
// GVHMR's inference node tells its own failure only in the server's log and
// hands an empty result on, so the run fails one node later, whose error
// says this.
inline constexpr std::string_view kGvhmrEmptyResult = "npz_path is required";
// The run's error with GVHMR's own cause, read from the log of the server
// it ran on, in place of the traceback of the node that merely noticed;
// none when the run did not fail that way or the log has no cause.
std::optional<BackendError> with_gvhmr_cause(const BackendError& run_error, std::string_view server_log);
// The reader of GVHMR's inference node's lines (it makes no progress bar).
void read_gvhmr_inference_log(NodeLog& log, std::string_view line);

// SAM 3D Body's mesh recovery, with SAM3 tracking the person.
extern const Pipeline kSam3dBody;
// SAM3's person mask of a video, which GVHMR starts from.
extern const Pipeline kMask;

// The pipeline that makes an engine's result.
const Pipeline& engine_pipeline(Engine engine);
// The pipelines an engine's job runs, in order (GVHMR makes its mask first).
std::vector<const Pipeline*> engine_pipelines(Engine engine);

// The slot values a job's inputs give the pipeline's template.
Slots slots_for(const Pipeline& pipeline, const WorkflowInputs& inputs);
// The filled workflow, with the video's frame rate on the node that takes it.
Result<nlohmann::json> instantiate(const Pipeline& pipeline, const WorkflowInputs& inputs);
std::optional<Stage> stage_for_node(const Pipeline& pipeline, std::string_view node_id);
// The stage of the node that runs first.
Stage first_stage(const Pipeline& pipeline);
// Every node class the pipeline's workflow uses, sorted, each once.
std::vector<std::string> node_classes(const Pipeline& pipeline);
// The same for every pipeline an engine's job runs.
std::vector<std::string> engine_node_classes(Engine engine);

// Replaces every "$NAME" of a slot by the slot's value, JSON-string escaped,
// in one pass over the template: text a value brings in is never searched
// again, and a "$" that starts no slot name stays as it is.
std::string fill_slots(std::string_view template_text, const Slots& slots);

// Fills and parses a template; a result that is not JSON is a BadEnvelope.
Result<nlohmann::json> instantiate_template(std::string_view template_text, const Slots& slots);

}  // namespace movelta::pipeline
