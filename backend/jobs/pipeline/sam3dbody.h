// SAM 3D Body mesh recovery with SAM3 person tracking.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/jobs/artifacts.h"
#include "backend/jobs/pipeline/slots.h"
#include "backend/core/types.h"
#include "backend/jobs/video.h"

namespace movelta::pipeline::sam3dbody {

struct Sam3dBodyPipeline {
  std::string video;  // server-side name of the uploaded video

  int fps = kDefaultFrameRate;  // frames per second of the video

  static std::string_view template_text();
  Slots slots() const;
  static std::optional<Stage> stage_for_node(std::string_view node_id);
  static std::span<const OutputRule> output_rules();
  // The node input that takes the video's frame rate.
  static NodeInput frame_rate_input();
};

}  // namespace movelta::pipeline::sam3dbody
