// A job's failure in two layers: its message keeps the whole text (every
// wrapper, a node's traceback, the end of a log), and its headline says the
// innermost cause in one line of plain words, with a hint of what to try
// where the cause suggests something. "BuildPoseFile (node 10):
// build_glb_skeletal: no valid tracks in pose_data", then the node's
// traceback, is headed "no person was detected in any frame of the video".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/core/types.h"

namespace movelta {

struct FailureHeadline {
  std::string headline;
  std::optional<std::string> hint;

  bool operator==(const FailureHeadline&) const = default;
};

// The headline of a failure's text: that of the first of a table of known
// causes (most specific first) the text holds, else its innermost line that
// is no wrapper ("comfy-cli command failed: ...", "stderr: "). A pure
// function of the text.
FailureHeadline failure_headline(std::string_view message);

// Gives a failed job the headline and hint of its message; any other job
// has none.
void headline_failure(Job& job);

}  // namespace movelta
