// The three workflow templates, slot filling and the node-to-stage maps.
#include "backend/jobs/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

namespace movelta::pipeline {
namespace {

using nlohmann::json;

// Integers (signed or not) and decimals are different kinds here.
std::string kind_of(const json& j) {
  // type_name() says "number" for every numeric type, so the two kinds are told apart before it is
  // asked. The parser stores a non-negative 5 as unsigned while a C++ int 5 is stored signed;
  // is_number_integer() is true for both, so they still match.
  if (j.is_number_integer()) return "integer";
  if (j.is_number_float()) return "decimal";
  return j.type_name();
}

// Equal values of equal JSON kinds: 1 and 1.0 differ here.
void expect_same_json(const json& actual, const json& expected, const std::string& where) {
  // The kind has to be compared separately, because json's == holds for 1 and 1.0. A failing
  // ASSERT returns from this call only: the caller goes on with the next key or element, so one
  // run can report several differences.
  ASSERT_EQ(kind_of(actual), kind_of(expected)) << where << ": " << actual.dump() << " vs " << expected.dump();
  if (expected.is_object()) {
    // The key sets are compared before any value, so a missing or extra key is shown by name and
    // actual.at(k) below cannot throw.
    std::set<std::string> a, e;
    for (auto& [k, v] : actual.items()) a.insert(k);
    for (auto& [k, v] : expected.items()) e.insert(k);
    ASSERT_EQ(a, e) << where;
    // The path grows with each level, so a wrong rate in the GVHMR graph is reported under the
    // pipeline's name followed by "/5/inputs/fps".
    for (auto& [k, v] : expected.items()) expect_same_json(actual.at(k), v, where + "/" + k);
  } else if (expected.is_array()) {
    // Sizes must agree first: indexing a const json array past its end is undefined.
    ASSERT_EQ(actual.size(), expected.size()) << where;
    for (size_t i = 0; i < expected.size(); ++i) expect_same_json(actual[i], expected[i], where + "/" + std::to_string(i));
  } else {
    EXPECT_EQ(actual, expected) << where;
  }
}

// Braces become a JSON object only when each element is a pair starting with a string; otherwise
// they become an array. Inputs are therefore passed as a list of pairs, with double braces even
// for a single input.
json node(const char* class_type, json inputs, const char* title) {
  return {{"class_type", class_type}, {"inputs", std::move(inputs)}, {"_meta", {{"title", title}}}};
}
// A graph edge: the id of the source node as text, then the index of its output. link("2", 1)
// gives ["2", 1].
json link(const char* node, int output) { return json::array({node, output}); }

// The graphs as they must be once every slot holds a plain name.
json expected_gvhmr() {
  // Nodes 1 to 3 feed node 4, and node 5 reads node 4's output 0. The 30 is what fps comes to when
  // the inputs name no rate.
  return {
      {"1", node("LoadVideo", {{"file", "v.mp4"}}, "Source video")},
      {"2", node("LoadVideo", {{"file", "m.mp4"}}, "Person mask video (SAM3)")},
      {"3", node("LoadGVHMRModels", {{"load_dpvo", false}}, "GVHMR checkpoints")},
      {"4", node("GVHMRInference",
                 {{"video", link("1", 0)}, {"video_mask", link("2", 0)}, {"config", link("3", 0)},
                  {"moving_camera", false}},
                 "GVHMR motion recovery")},
      {"5", node("SMPLToGLB", {{"npz_path", link("4", 0)}, {"fps", 30}}, "Animated GLB for viewer")},
  };
}

// Nodes 1 to 5, shared by the SAM 3D Body and mask graphs. The checkpoint node is used twice: its
// output 0 is the tracker's model and its output 1 the text encoder's clip. Changing a value here
// changes what both graphs are expected to hold.
json sam3_front(const char* prompt) {
  return {
      {"1", node("LoadVideo", {{"file", "v.mp4"}}, "Source video")},
      {"2", node("CheckpointLoaderSimple", {{"ckpt_name", "sam3.1_multiplex_fp16.safetensors"}}, "SAM3 checkpoint")},
      {"3", node("GetVideoComponents", {{"video", link("1", 0)}}, "Decode frames")},
      {"4", node("CLIPTextEncode", {{"text", prompt}, {"clip", link("2", 1)}}, "Person prompt")},
      {"5", node("SAM3_VideoTrack",
                 {{"images", link("3", 0)}, {"model", link("2", 0)}, {"detection_threshold", 0.5},
                  {"max_objects", 1}, {"detect_interval", 1}, {"conditioning", link("4", 0)}},
                 "Track person across frames")},
  };
}

json expected_sam3dbody() {
  // "person" is fixed text in this template, which has no $PROMPT placeholder. In the mask graph
  // the same word arrives through a slot.
  json g = sam3_front("person");
  g["6"] = node("SAM3DBody_Loader", {{"model_file", "sam_3d_body_dinov3_bf16.safetensors"}}, "SAM 3D Body model");
  g["7"] = node("SAM3DBody_Predict",
                {{"sam3d_body_model", link("6", 0)}, {"image", link("3", 0)}, {"track_data", link("5", 0)},
                 {"run_hand_refinement", false}, {"fov", 0}, {"batch_size", 8}},
                "Recover body mesh");
  // 1.0 and 30.0 must stay decimals and 7 an integer, since the comparison tells the kinds apart.
  g["8"] = node("SAM3DBody_Smooth",
                {{"mhr_pose_data", link("7", 0)}, {"strength", 1.0}, {"method", "gaussian"}, {"window", 7},
                 {"rotation_threshold_degrees", 30.0}},
                "Smooth motion");
  // The dotted names are flat keys of one inputs object. "format.mesh_style" is a sibling of
  // "format", not a member nested inside it.
  g["9"] = node("BuildPoseFile",
                {{"pose_data", link("8", 0)}, {"sam3d_body_model", link("6", 0)}, {"format", "glb"},
                 {"format.mesh_style", "body_mesh"}, {"format.mesh_style.bone_vis", "off"},
                 {"format.mesh_style.shader", "default"}, {"format.bone_smooth_window", 15}, {"fps", 30},
                 {"camera_translation", "off"}, {"track_index", -1}},
                "Animated GLB artifact");
  g["10"] = node("Preview3D", {{"model_file", link("9", 0)}}, "Output sink (headless)");
  return g;
}

json expected_mask() {
  // "person" is the prompt that fills $PROMPT when the inputs do not set one.
  json g = sam3_front("person");
  g["6"] = node("SAM3_TrackToMask", {{"track_data", link("5", 0)}, {"object_indices", "0"}}, "Track to mask");
  g["7"] = node("MaskToImage", {{"mask", link("6", 0)}}, "Mask to frames");
  g["8"] = node("VHS_VideoCombine",
                {{"images", link("7", 0)}, {"frame_rate", 30}, {"loop_count", 0}, {"filename_prefix", "movelta_mask"},
                 {"format", "video/h264-mp4"}, {"pingpong", false}, {"save_output", true}},
                "Mask video");
  return g;
}

// One row per template: the finished graph, the placeholders its raw text must hold (dollar sign
// included) and its node count. The pipeline is pointed to, not copied, so it must outlive the
// row.
struct TemplateCase {
  const Pipeline* pipeline;
  json expected;
  std::set<std::string> placeholders;
  int nodes;
};

// Both names are given to all three pipelines, though only GVHMR's template has a place for the
// mask. An input without a placeholder in the template must simply be left out.
const WorkflowInputs kPlainInputs{"v.mp4", "m.mp4"};

std::vector<TemplateCase> template_cases() {
  return {
      {&kGvhmr, expected_gvhmr(), {"$VIDEO_FILE", "$MASK_FILE"}, 5},
      {&kSam3dBody, expected_sam3dbody(), {"$VIDEO_FILE"}, 10},
      {&kMask, expected_mask(), {"$VIDEO_FILE", "$PROMPT"}, 8},
  };
}

TEST(Templates, FilledWithPlainNamesTheyAreExactlyTheGraphs) {
  for (const auto& c : template_cases()) {
    const std::string name(c.pipeline->name);
    SCOPED_TRACE(name);
    auto workflow = instantiate(*c.pipeline, kPlainInputs);
    ASSERT_TRUE(workflow.ok()) << workflow.error().to_string();
    // Node ids "1".."n" with none skipped.
    ASSERT_EQ(static_cast<int>(workflow->size()), c.nodes);
    // With the size already known to be n, finding each of "1" to "n" also proves that there is no
    // other id.
    for (int i = 1; i <= c.nodes; ++i) EXPECT_TRUE(workflow->contains(std::to_string(i))) << i;
    expect_same_json(*workflow, c.expected, name);
    EXPECT_EQ(workflow->dump().find('$'), std::string::npos);
  }
}

TEST(Templates, HoldOnlyTheirOwnPlaceholders) {
  for (const auto& c : template_cases()) {
    SCOPED_TRACE(c.pipeline->name);
    // A named copy is needed because the regex iterators below point into this string while the
    // loop runs.
    std::string text(c.pipeline->template_text());
    std::set<std::string> found;
    std::regex placeholder(R"(\$[A-Z_]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder); it != std::sregex_iterator(); ++it) {
      found.insert(it->str());
    }
    EXPECT_EQ(found, c.placeholders);
    std::set<std::string> slot_names;
    // Checked from both sides: a placeholder that no slot fills would stay in the graph, and a
    // slot without a placeholder would lose its input unnoticed. Slot names carry no dollar sign,
    // so it is added here.
    for (const auto& [k, v] : slots_for(*c.pipeline, kPlainInputs)) slot_names.insert("$" + k);
    EXPECT_EQ(slot_names, c.placeholders);
  }
}

TEST(Templates, StoredIndentedByTwoSpacesEndingWithALineBreak) {
  for (const auto& c : template_cases()) {
    SCOPED_TRACE(c.pipeline->name);
    std::string text(c.pipeline->template_text());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::istringstream lines(text);
    std::string line;
    int depth = 0;
    while (std::getline(lines, line)) {
      // npos means an empty line or one of spaces only. The final line break does not count as
      // one, because getline yields no extra line after it.
      size_t indent = line.find_first_not_of(' ');
      ASSERT_NE(indent, std::string::npos) << "blank line";
      char first = line[indent];
      // A closing bracket stands at its parent's level, so the depth drops before the indent is
      // checked; an opening one counts only from the next line. For "inputs": { at depth 2 the
      // indent is 4, its members have 6, and the closing brace is back at 4.
      if (first == '}' || first == ']') --depth;
      EXPECT_EQ(indent, static_cast<size_t>(2 * depth)) << line;
      // A trailing comma is skipped to see the bracket before it. A list opened and closed on one
      // line ends in ']' and starts with its key, so it leaves the depth alone.
      char last = line.back() == ',' ? line[line.size() - 2] : line.back();
      if (last == '{' || last == '[') ++depth;
    }
    EXPECT_EQ(depth, 0);
  }
}

TEST(Templates, NumbersKeepTheirFormWhenWrittenOut) {
  auto workflow = instantiate(kSam3dBody, {"v.mp4"});
  ASSERT_TRUE(workflow.ok());
  const json& predict = (*workflow)["7"]["inputs"];
  // The kind is checked as well as the value, because comparing with 0 would also pass for 0.0.
  EXPECT_TRUE(predict["fov"].is_number_integer());
  EXPECT_EQ(predict["fov"], 0);
  const json& smooth = (*workflow)["8"]["inputs"];
  EXPECT_TRUE(smooth["strength"].is_number_float());
  EXPECT_TRUE(smooth["rotation_threshold_degrees"].is_number_float());
  EXPECT_TRUE((*workflow)["9"]["inputs"]["track_index"].is_number_integer());
  EXPECT_EQ((*workflow)["9"]["inputs"]["track_index"].get<int>(), -1);
  // The workflow file's form: decimals keep their point, keys are sorted.
  std::string text = workflow->dump(2);
  EXPECT_NE(text.find("\"strength\": 1.0,"), std::string::npos);
  EXPECT_NE(text.find("\"rotation_threshold_degrees\": 30.0,"), std::string::npos);
  EXPECT_NE(text.find("\"fov\": 0,"), std::string::npos);
  // No comma is searched for here: track_index sorts last among node 9's inputs, so nothing
  // follows it.
  EXPECT_NE(text.find("\"track_index\": -1"), std::string::npos);
  // Keys sort as text, which puts "10" between "1" and "2".
  EXPECT_LT(text.find("\"1\""), text.find("\"10\""));
  EXPECT_LT(text.find("\"10\""), text.find("\"2\""));
}

TEST(SlotFilling, HostileVideoNamesLandUnchanged) {
  // Names that would break JSON if pasted in raw (quotes, backslashes, control characters), names
  // that look like slots, multi-byte UTF-8, and one that is itself a JSON object. Each must come
  // back from the parsed graph byte for byte as a string.
  const std::vector<std::string> names = {
      "plain.mp4",
      "quote \" in.mp4",
      "back\\slash.mp4",
      "ends with \\",
      "$PROMPT.mp4",
      "$MASK_FILE",
      "$VIDEO_FILE",
      "with spaces  .mov",
      "t\xC3\xA4nzer \xE2\x80\x94 \xF0\x9F\x95\xBA.mp4",
      "ctl\x01\t\n.mp4",
      "{\"1\": null}",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto mask = instantiate(kMask, {name});
    ASSERT_TRUE(mask.ok()) << mask.error().to_string();
    EXPECT_EQ((*mask)["1"]["inputs"]["file"], name);
    EXPECT_EQ((*mask)["4"]["inputs"]["text"], "person");

    // The mask name differs from the video name, so swapping the two slots would be caught.
    auto gvhmr = instantiate(engine_pipeline(Engine::Gvhmr), {name, "mask of " + name});
    ASSERT_TRUE(gvhmr.ok()) << gvhmr.error().to_string();
    EXPECT_EQ((*gvhmr)["1"]["inputs"]["file"], name);
    EXPECT_EQ((*gvhmr)["2"]["inputs"]["file"], "mask of " + name);

    // An empty mask name is fine here, since this template has no mask slot. The count of 10 shows
    // that the name added or removed no nodes.
    auto sam = instantiate(engine_pipeline(Engine::Sam3dBody), {name, ""});
    ASSERT_TRUE(sam.ok()) << sam.error().to_string();
    EXPECT_EQ((*sam)["1"]["inputs"]["file"], name);
    EXPECT_EQ((*sam).size(), 10u);
  }
}

TEST(SlotFilling, OnePassOverTheTemplateOnly) {
  // A is a prefix of AB, and A's value looks like slot B, so both a shortest-match search and a
  // second pass would give wrong text. In "$$B" the first dollar starts no slot and is copied,
  // then the scan goes on at the second: "$b".
  const Slots slots = {{"A", "$B"}, {"B", "b"}, {"AB", "long"}};
  struct Case {
    const char* text;
    const char* filled;
  } cases[] = {
      {"\"$A\"", "\"$B\""},          // a value's text is never searched again
      {"\"$B $A\"", "\"b $B\""},     // regardless of slot order
      {"\"$AB\"", "\"long\""},       // the longest slot name wins
      {"\"$C $\"", "\"$C $\""},      // no slot: left as it is
      {"\"$$B\"", "\"$b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_slots(c.text, slots), c.filled) << c.text;
  // The value is the three characters q, quote and backslash. The quotes around the slot belong to
  // the template; filling adds only the escapes inside them.
  EXPECT_EQ(fill_slots("\"$A\"", {{"A", "q\"\\"}}), "\"q\\\"\\\\\"");
}

TEST(SlotFilling, UnparsableResultIsABadEnvelope) {
  // Filling gives {"1": x, which fails as JSON on the bare x and also lacks its closing brace.
  auto r = instantiate_template("{\"1\": $A", {{"A", "x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), BackendError::Kind::BadEnvelope);
  // rfind with position 0 can match only at the start, so this tests for a prefix. The parser's
  // own message must follow it.
  EXPECT_EQ(r.error().to_string().rfind("comfy-cli returned invalid JSON: workflow template: ", 0), 0u)
      << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("parse error"), std::string::npos);
}

TEST(Stages, NodeIdsMapByExactText) {
  using S = std::optional<Stage>;
  // Default-constructed, so it holds no stage: the expected answer for an id the pipeline does not
  // have.
  const S none;
  // Ids are matched as text, never read as numbers, hence the rows "04", " 4" and "4 ". In the sam
  // column node 6 is Preparing although node 5 is DetectingPerson: ids do not give the run order.
  struct Case {
    const char* node;
    S gvhmr, sam, mask;
  } cases[] = {
      {"1", Stage::EstimatingMotion, Stage::Preparing, Stage::Preparing},
      {"2", Stage::EstimatingMotion, Stage::Preparing, Stage::Preparing},
      {"3", Stage::EstimatingMotion, Stage::Preparing, Stage::Preparing},
      {"4", Stage::EstimatingMotion, Stage::Preparing, Stage::Preparing},
      {"5", Stage::BuildingMesh, Stage::DetectingPerson, Stage::DetectingPerson},
      {"6", none, Stage::Preparing, Stage::DetectingPerson},
      {"7", none, Stage::EstimatingMotion, Stage::DetectingPerson},
      {"8", none, Stage::EstimatingMotion, Stage::DetectingPerson},
      {"9", none, Stage::BuildingMesh, none},
      {"10", none, Stage::BuildingMesh, none},
      {"11", none, none, none},
      {"04", none, none, none},
      {" 4", none, none, none},
      {"4 ", none, none, none},
      {"", none, none, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stage_for_node(kGvhmr, c.node), c.gvhmr) << "gvhmr " << c.node;
    EXPECT_EQ(stage_for_node(kSam3dBody, c.node), c.sam) << "sam3dbody " << c.node;
    EXPECT_EQ(stage_for_node(kMask, c.node), c.mask) << "mask " << c.node;
  }
}

TEST(Stages, AJobsPipelinesGoThroughTheStagesForwardInTheOrderTheirNodesRun) {
  // Listed in the order ComfyUI runs them (the realrt suite checks that
  // order against a real server), the stages of one job never go back:
  // within each pipeline, nor from a GVHMR job's mask run to its main run.
  struct Case {
    Engine engine;
    std::vector<Stage> stages;  // each pipeline's first stage and the changes after it
  } cases[] = {
      {Engine::Gvhmr, {Stage::Preparing, Stage::DetectingPerson, Stage::EstimatingMotion, Stage::BuildingMesh}},
      {Engine::Sam3dBody, {Stage::Preparing, Stage::DetectingPerson, Stage::EstimatingMotion, Stage::BuildingMesh}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.engine));
    // Kept across all of the engine's pipelines, so the step from the mask run to the main run is
    // checked too.
    std::vector<Stage> seen;
    for (const Pipeline* p : engine_pipelines(c.engine)) {
      EXPECT_EQ(first_stage(*p), p->stages.front().stage);
      for (const auto& s : p->stages) {
        // Only changes are recorded. A stage that came back later would be added a second time and
        // make the list differ from the expected one.
        if (seen.empty() || seen.back() != s.stage) seen.push_back(s.stage);
      }
    }
    EXPECT_EQ(seen, c.stages);
  }
}

TEST(GvhmrLog, TheInferenceTellsHowFarItIsChunkByChunk) {
  // Lines as the node logs them (nodes/inference_node.py), with what the
  // logger puts before them and lines of other nodes between: its two
  // passes over the frames, 0.45 of the node each, then GVHMR's model.
  // A chunk's line comes as it begins.
  struct Case {
    // The rows build on one another, since one log takes them all in order. Chunk [32:64] of 64
    // frames gives 0.45 * 32/64 = 0.225; HMR2 chunk 2/2 has one of two chunks behind it and gives
    // 0.45 + 0.45 * 1/2 = 0.675.
    const char* line;
    float fraction;
    std::optional<std::int64_t> frames;
  } cases[] = {
      {"[GVHMRInference] Video: 64 frames @ 640x480", 0.0f, 30},
      {"[01/02 10:00:00][INFO] [GVHMRInference] Processing 64 frames, static_camera=True", 0.0f, 64},
      {"[GVHMRInference] Pass 1/2 (ViTPose): 64 frames in chunks of 32...", 0.0f, 64},
      {"[GVHMRInference] ViTPose chunk [0:32] (32 frames)", 0.0f, 64},
      {"got prompt", 0.0f, 64},
      {"[GVHMRInference] ViTPose chunk [32:64] (32 frames)", 0.45f * 0.5f, 64},
      {"[GVHMRInference] Pass 2/2 (HMR2): 2 chunks...", 0.45f, 64},
      {"[GVHMRInference] HMR2 chunk 1/2", 0.45f, 64},
      {"[GVHMRInference] HMR2 chunk 2/2", 0.45f + (0.9f - 0.45f) * 0.5f, 64},
      // Reported again from an earlier point: the node never goes back.
      {"[GVHMRInference] ViTPose chunk [0:32] (32 frames)", 0.45f + (0.9f - 0.45f) * 0.5f, 64},
      {"[GVHMRInference] HMR2 complete: f_imgseq=torch.Size([64, 1024]) dtype=torch.float32", 0.9f, 64},
      {"[GVHMRInference] Running GVHMR model (static_cam=True)...", 0.9f, 64},
      {"[GVHMRInference] Inference complete!", 1.0f, 64},
  };
  NodeLog log;
  log.frames = 30;  // the video's, until the node says
  EXPECT_FALSE(log.told);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    read_gvhmr_inference_log(log, c.line);
    // Floats are compared exactly, so the table spells out the arithmetic; a rounded literal such
    // as 0.675f could differ in the last bit.
    EXPECT_EQ(log.fraction, c.fraction);
    EXPECT_EQ(log.frames, c.frames);
  }
  EXPECT_TRUE(log.told);

  // Without a frame count a ViTPose chunk says nothing; an HMR2 chunk
  // carries its own count. Lines of other nodes, or torn ones, say nothing.
  NodeLog blind;
  // In turn: no frame total to divide by, no node tag, a chunk number that is not a number, a
  // chunk 0 where counting starts at 1, no count at all, and another node's tag.
  for (const char* line : {"[GVHMRInference] ViTPose chunk [32:64] (32 frames)", "ViTPose chunk [32:64]",
                           "[GVHMRInference] HMR2 chunk x/2", "[GVHMRInference] HMR2 chunk 0/2",
                           "[GVHMRInference] Processing frames", "[SAM3] Processing 64 frames"}) {
    read_gvhmr_inference_log(blind, line);
    EXPECT_FALSE(blind.told) << line;
    EXPECT_EQ(blind.frames, std::nullopt) << line;
  }
  // Chunk 3 of 4 is just beginning, so two are done: 2/4 of the second pass, again 0.675.
  read_gvhmr_inference_log(blind, "[GVHMRInference] HMR2 chunk 3/4");
  EXPECT_TRUE(blind.told);
  EXPECT_EQ(blind.fraction, 0.45f + (0.9f - 0.45f) * 0.5f);

  // Only GVHMR's inference reads the log: the other nodes report their progress.
  for (const Pipeline* p : {&kGvhmr, &kSam3dBody, &kMask}) {
    for (const NodeStage& s : p->stages) {
      // Comparing two bools checks both directions: GVHMR's node 4 must have a log reader and
      // every other node must have none.
      EXPECT_EQ(s.log != nullptr, p == &kGvhmr && s.node == "4") << p->name << " " << s.node;
    }
  }
}

TEST(OutputRules, PerPipelineInOrder) {
  using Rules = std::vector<std::pair<ArtifactKind, std::string>>;
  // Copies the rules into plain pairs, so that one comparison covers kind, prefix, count and
  // order.
  auto rules = [](const Pipeline& p) {
    Rules out;
    for (const auto& r : p.output_rules) out.emplace_back(r.kind, std::string(r.prefix));
    return out;
  };
  EXPECT_EQ(rules(kGvhmr), (Rules{{ArtifactKind::Glb, "smpl_anim_"}, {ArtifactKind::SmplParamsNpz, "smpl_params_"}}));
  EXPECT_EQ(rules(kSam3dBody), (Rules{{ArtifactKind::Glb, "preview3d_"}}));
  EXPECT_EQ(rules(kMask), (Rules{{ArtifactKind::MaskVideo, "movelta_mask"}}));
  // The mask rule picks up what the mask graph's video node writes.
  auto mask = instantiate(kMask, {"v"});
  ASSERT_TRUE(mask.ok());
  // The prefix stands both in the output rule and in the graph. The two must change together, or
  // the mask video would no longer match its rule.
  EXPECT_EQ((*mask)["8"]["inputs"]["filename_prefix"], "movelta_mask");
}

TEST(ForEngine, EachEngineRunsItsPipelinesInOrder) {
  // Addresses are compared, so the result must be the shared pipeline object itself and not an
  // equal copy.
  EXPECT_EQ(&engine_pipeline(Engine::Gvhmr), &kGvhmr);
  EXPECT_EQ(&engine_pipeline(Engine::Sam3dBody), &kSam3dBody);
  EXPECT_EQ(engine_pipelines(Engine::Gvhmr), (std::vector<const Pipeline*>{&kMask, &kGvhmr})) << "the mask first";
  EXPECT_EQ(engine_pipelines(Engine::Sam3dBody), std::vector<const Pipeline*>{&kSam3dBody});
  // The classes a server needs for an engine: its pipelines' together.
  const auto gvhmr = engine_node_classes(Engine::Gvhmr);
  // Sorted order alone would still allow duplicates, which is why LoadVideo is counted below: the
  // mask graph uses it once and GVHMR's twice, yet it must be listed once.
  EXPECT_TRUE(std::is_sorted(gvhmr.begin(), gvhmr.end()));
  // Two classes from the mask graph and two from GVHMR's, so leaving out either pipeline fails.
  for (const char* name : {"SAM3_VideoTrack", "VHS_VideoCombine", "GVHMRInference", "SMPLToGLB"}) {
    EXPECT_NE(std::find(gvhmr.begin(), gvhmr.end(), name), gvhmr.end()) << name;
  }
  EXPECT_EQ(std::count(gvhmr.begin(), gvhmr.end(), "LoadVideo"), 1) << "each once";
}

TEST(FrameRate, TheVideosRateLandsOnTheNodeInputThatTakesIt) {
  struct Case {
    const Pipeline* pipeline;
    const char* node;
    const char* input;
  } cases[] = {{&kGvhmr, "5", "fps"}, {&kSam3dBody, "9", "fps"}, {&kMask, "8", "frame_rate"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pipeline->name);
    // Neither rate is the 30 used when none is given, so a rate left at 30 in the graph would
    // fail. No template has a placeholder for the rate, so it is checked here and not in the
    // placeholder test.
    for (int fps : {24, 60}) {
      auto workflow = instantiate(*c.pipeline, {"v.mp4", "m.mp4", fps});
      ASSERT_TRUE(workflow.ok());
      EXPECT_EQ((*workflow)[c.node]["inputs"][c.input], fps);
    }
  }
}

}  // namespace
}  // namespace movelta::pipeline
