#include "backend/jobs/pipeline/pipeline.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace movelta::embedded {
extern const std::string_view gvhmr_template;
}

namespace movelta::pipeline {

namespace {

constexpr SlotSource kSlots[] = {
    {"VIDEO_FILE", SlotSource::From::Video},
    {"MASK_FILE", SlotSource::From::Mask},
};

// In the order ComfyUI runs them. The job has found the person before this
// graph runs: the videos and checkpoints load as part of estimating motion,
// the work they are loaded for.
// The inference (GVHMRInference) makes no progress bar: it tells how far
// it is in the server's log.
constexpr NodeStage kStages[] = {
    {"2", Stage::EstimatingMotion},
    {"1", Stage::EstimatingMotion},
    {"3", Stage::EstimatingMotion},
    {"4", Stage::EstimatingMotion, 20, read_gvhmr_inference_log},
    {"5", Stage::BuildingMesh},
};

constexpr OutputRule kOutputs[] = {
    {ArtifactKind::Glb, "smpl_anim_"},
    {ArtifactKind::SmplParamsNpz, "smpl_params_"},
};

std::string_view template_text() { return embedded::gvhmr_template; }

}  // namespace

constinit const Pipeline kGvhmr = {
    .name = "gvhmr",
    .template_text = template_text,
    .slots = kSlots,
    .stages = kStages,
    .output_rules = kOutputs,
    .frame_rate_input = {"5", "fps"},
};

namespace {

// The failure's own line in the server's log, then its traceback when one
// follows: the last frames and the exception line that ends it.
std::optional<std::string> gvhmr_failure_from_log(std::string_view log) {
  size_t at = log.rfind("GVHMR Inference failed:");
  if (at == std::string_view::npos) return std::nullopt;
  std::vector<std::string> lines;
  std::string_view rest = log.substr(at);
  for (size_t start = 0; start < rest.size() && lines.size() < 200;) {
    size_t end = rest.find('\n', start);
    if (end == std::string_view::npos) end = rest.size();
    lines.emplace_back(rest.substr(start, end - start));
    start = end + 1;
  }
  std::string text = lines.front();
  if (lines.size() > 1 && lines[1].starts_with("Traceback")) {
    size_t last = 2;
    while (last < lines.size() && (lines[last].empty() || lines[last][0] == ' ')) ++last;
    size_t first = last > 8 ? last - 8 : 2;
    for (size_t i = first; i <= last && i < lines.size(); ++i) {
      if (!lines[i].empty()) text += "\n" + lines[i];
    }
  }
  return text;
}

// The number that `text` starts with, if it does.
std::optional<std::int64_t> leading_number(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return n;
}

// The number after `marker` in `line`, when the line has the marker.
std::optional<std::int64_t> number_after(std::string_view line, std::string_view marker) {
  const size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return leading_number(line.substr(at + marker.size()));
}

// The inference's two passes over the frames, each about as long as the
// other (a large vision transformer on every frame: ViTPose's keypoints,
// then HMR2's features), then GVHMR's own model over the whole sequence.
constexpr float kViTPoseEnd = 0.45f;
constexpr float kHmr2End = 0.9f;

}  // namespace

// What nodes/inference_node.py logs, each line after the node's tag
// "[GVHMRInference] " (with whatever the logger puts before it):
//   Processing 300 frames, static_camera=True
//   Pass 1/2 (ViTPose): 300 frames in chunks of 32...
//   ViTPose chunk [32:64] (32 frames)
//   Pass 2/2 (HMR2): 10 chunks...
//   HMR2 chunk 3/10
//   HMR2 complete: f_imgseq=torch.Size([300, 1024]) dtype=torch.float32
//   Running GVHMR model (static_cam=True)...
//   Inference complete!
// A chunk's line comes as the chunk begins: the chunks before it are done.
void read_gvhmr_inference_log(NodeLog& log, std::string_view line) {
  constexpr std::string_view kTag = "[GVHMRInference] ";
  const size_t tag = line.find(kTag);
  if (tag == std::string_view::npos) return;
  const std::string_view said = line.substr(tag + kTag.size());
  std::optional<float> at;
  if (said.starts_with("Processing ")) {
    if (auto frames = number_after(said, "Processing "); frames && *frames > 0) log.frames = frames;
  } else if (said.starts_with("Pass 1/2 (ViTPose): ")) {
    if (auto frames = number_after(said, "(ViTPose): "); frames && *frames > 0) log.frames = frames;
    at = 0.0f;
  } else if (said.starts_with("ViTPose chunk [")) {
    auto first = number_after(said, "chunk [");
    if (first && log.frames && *log.frames > 0) {
      const float done = std::clamp(static_cast<float>(*first) / static_cast<float>(*log.frames), 0.0f, 1.0f);
      at = kViTPoseEnd * done;
    }
  } else if (said.starts_with("Pass 2/2 (HMR2)")) {
    at = kViTPoseEnd;
  } else if (said.starts_with("HMR2 chunk ")) {
    auto chunk = number_after(said, "HMR2 chunk ");
    auto chunks = number_after(said, "/");
    if (chunk && chunks && *chunk >= 1 && *chunks >= 1) {
      const float done = std::clamp(static_cast<float>(*chunk - 1) / static_cast<float>(*chunks), 0.0f, 1.0f);
      at = kViTPoseEnd + (kHmr2End - kViTPoseEnd) * done;
    }
  } else if (said.starts_with("HMR2 complete") || said.starts_with("Running GVHMR model")) {
    at = kHmr2End;
  } else if (said.starts_with("Inference complete")) {
    at = 1.0f;
  }
  if (!at) return;
  log.fraction = std::max(log.fraction, *at);
  log.told = true;
}

std::optional<BackendError> with_gvhmr_cause(const BackendError& run_error, std::string_view server_log) {
  if (run_error.kind() != BackendError::Kind::ComfyCliFailed ||
      run_error.stderr_text().find(kGvhmrEmptyResult) == std::string::npos) {
    return std::nullopt;
  }
  auto cause = gvhmr_failure_from_log(server_log);
  if (!cause) return std::nullopt;
  // The envelope's own two lines, then the real cause instead of the
  // traceback of the node that merely noticed.
  const std::string& text = run_error.stderr_text();
  size_t second = text.find('\n');
  size_t end = second == std::string::npos ? std::string::npos : text.find('\n', second + 1);
  return BackendError::comfy_cli_failed(run_error.command(), text.substr(0, end) + "\n" + *cause);
}

}  // namespace movelta::pipeline
