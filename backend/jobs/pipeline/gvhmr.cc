#include "backend/jobs/pipeline/pipeline.h"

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
constexpr NodeStage kStages[] = {
    {"2", Stage::EstimatingMotion},     {"1", Stage::EstimatingMotion}, {"3", Stage::EstimatingMotion},
    {"4", Stage::EstimatingMotion, 20}, {"5", Stage::BuildingMesh},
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

}  // namespace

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
