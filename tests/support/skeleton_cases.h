// Small skinned, animated models, each showing a way an export of a skeleton
// and its motion can go wrong: nodes above the skeleton, rest rotations,
// turns past 180°, each kind of sampler, animated translations and scales,
// several top joints, several people.
#pragma once

#include <string>
#include <vector>

#include "tests/support/glb_model.h"

namespace movelta::testing {

struct SkeletonCase {
  std::string what;
  GlbModel model;
  int clip = 0;      // the clip whose motion is the one to export
  double rate = 30;  // its frame rate
  int frames = 0;    // and frame count
};

std::vector<SkeletonCase> skeleton_cases();

// Keyframe times i/rate for i in [first, first + count).
std::vector<float> key_times(int count, double rate, int first = 0);

}  // namespace movelta::testing
