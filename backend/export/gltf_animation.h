// The skeleton of a GLB's first skin and its motion, sampled frame by frame at
// the clip's own rate: what an export to a skeleton-only format (BVH) needs
// from the file, with the transforms of the nodes above the skeleton folded in.
//
// The bodies Movelta makes have one skin each: SMPLToGLB's "SMPLSkin" (22
// joints under an "Armature" node, the root's translation and every joint's
// rotation animated), and SAM 3D Body's one skin per tracked person (127
// bones under a "trackNN" node, whose translation may be animated too).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backend/export/transform.h"
#include "backend/core/result.h"

namespace movelta {

namespace fs = std::filesystem;

// One channel of a clip, its keys read from the file: what it moves of its
// node and how it goes from key to key.
struct ClipTrack {
  enum class Path { Translation, Rotation, Scale };
  enum class Interpolation { Linear, Step, CubicSpline };
  Path path = Path::Translation;
  Interpolation interpolation = Interpolation::Linear;
  std::vector<double> times;  // seconds, never going backwards; at least one
  // Per key: its components (4 for a rotation, 3 otherwise), or for
  // CUBICSPLINE its in-tangent, value and out-tangent. A rotation's values
  // (not its tangents) are unit quaternions.
  std::vector<double> values;
};

struct SkeletonJoint {
  std::string name;  // the node's name as the file gives it: may be empty or repeated
  int parent = -1;   // index of the nearest joint above it; -1 for the root
};

class SkeletonAnimation {
 public:
  // Parents before children, depth first in the file's order of children,
  // under one root: when the skin's joints hang from several top joints, the
  // lowest node above them all joins the skeleton as its root (or, with no
  // such node, an added joint "root" at the scene's origin).
  const std::vector<SkeletonJoint>& joints() const { return joints_; }

  // Frames per second, from the clip's keyframe times (30 for a model with
  // no clip), and the number of frames: at least 1.
  double frame_rate() const { return frame_rate_; }
  int frame_count() const { return frame_count_; }
  // The clip the frames come from ("" when there is none, and the frame is
  // the rest pose), and the clip time of frame 0 in seconds.
  const std::string& clip_name() const { return clip_name_; }
  double start_time() const { return start_time_; }
  // The clip time of a frame in seconds.
  double frame_time(int frame) const { return start_time_ + frame / frame_rate_; }

  // A joint's own transform relative to its node's parent at a frame.
  Transform local(int frame, int joint) const;

  // Every joint's transform in the scene, with the nodes above it folded in
  // (metres, glTF's axes: Y up), at rest and at a frame.
  std::vector<Affine> rest_world() const;
  std::vector<Affine> world(int frame) const;
  Vec3 world_position(int frame, int joint) const;

  // Whether every node keeps one positive scale on all three axes, the same
  // at rest and through the clip (as bodies without scale do). Transforms
  // then compose as a scale, a rotation and a translation, so a joint's
  // motion relative to its parent needs nothing from the nodes above them.
  bool scales_uniformly() const { return scales_uniformly_; }
  // A joint's transform relative to its parent joint's node (to the scene
  // for the root): its own at `frame`, composed with those of the nodes
  // between them. Exact when scales_uniformly().
  Transform from_parent_joint(int frame, int joint) const;

 private:
  friend class SkeletonAnimationReader;

  // The joints' nodes and every node above them, parents first.
  struct Node {
    int parent = -1;
    int joint = -1;  // its joint index, -1 for a node above the joints
    Transform rest;
    // The channels that move it, in the file's order: none when it keeps
    // its rest transform.
    std::vector<ClipTrack> tracks;
  };
  Transform node_local(int frame, const Node& node) const;
  // Each joint's transform in the scene, from every node's own.
  std::vector<Affine> in_scene(const std::vector<Transform>& node_locals) const;

  std::vector<SkeletonJoint> joints_;
  std::vector<int> joint_node_;  // node index of each joint
  std::vector<Node> nodes_;
  // Each joint's nodes from just below its parent joint down to its own,
  // from the top of the scene for the root.
  std::vector<std::vector<int>> joint_chain_;
  bool scales_uniformly_ = true;
  double frame_rate_ = 30;
  int frame_count_ = 1;
  double start_time_ = 0;
  std::string clip_name_;
};

// Reads the GLB at `path`: its first skin (a file with several people has one
// skin per person; the first person is the one exported), and the animation
// that moves the most of that skin's joints and the nodes above them. LINEAR,
// STEP and CUBICSPLINE samplers are sampled at the clip's rate; joints no
// channel moves keep their rest transform. A model with a skin but no
// animation gives its rest pose as its one frame.
Result<SkeletonAnimation> read_skeleton_animation(const fs::path& path);
// The same from the bytes of a GLB called `name` (for messages), whose
// external files, if it names any, are in `folder`.
Result<SkeletonAnimation> read_skeleton_animation(std::string_view bytes, const std::string& name,
                                                  const fs::path& folder);

// The message of a model that has no skin.
inline constexpr const char* kNoSkeleton = "this model has no skeleton to export";

}  // namespace movelta
