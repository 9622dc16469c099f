// A BVH reader for checking exports: the hierarchy, the motion, and where
// every joint is in each frame. It reads channels as the common readers do:
// rotations multiply in the order the CHANNELS list them (three.js' and
// Blender's reading), position channels give the joint's whole offset from
// its parent in place of its OFFSET.
#pragma once

#include <string>
#include <vector>

#include "backend/export/transform.h"

namespace movelta::testing {

struct BvhJoint {
  std::string name;
  int parent = -1;
  Vec3 offset;
  std::vector<std::string> channels;
  bool end_site = false;
  Vec3 end_offset;
};

struct Bvh {
  std::vector<BvhJoint> joints;  // in the order of the file
  double frame_time = 0;
  std::vector<std::vector<double>> frames;  // one row of channel values per frame

  int joint(const std::string& name) const;  // -1 when there is none
  // Every joint's position in the file's units at a frame.
  std::vector<Vec3> world_positions(size_t frame) const;
};

// Parses BVH text; throws std::runtime_error, saying where, on text that is not BVH.
Bvh parse_bvh(const std::string& text);

}  // namespace movelta::testing
