// Skinned, animated GLB files for tests, described as plain data and written
// with tinygltf's writer; and where their joints are at a moment of a clip,
// worked out from that description by glTF's rules, independently of the
// backend's reader.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/export/transform.h"

namespace movelta::testing {

namespace fs = std::filesystem;

struct GlbNode {
  std::string name;
  int parent = -1;  // index in GlbModel::nodes; -1 at the top of the scene
  Transform rest;
  // Given as a column-major matrix instead of translation, rotation, scale.
  std::optional<std::array<double, 16>> matrix;
};

struct GlbTrack {
  int node = -1;
  std::string path;  // "translation", "rotation" or "scale"
  std::string interpolation = "LINEAR";
  std::vector<float> times;
  // 3 or 4 components a key; for CUBICSPLINE three of those a key: the
  // in-tangent, the value, the out-tangent.
  std::vector<float> values;
};

struct GlbClip {
  std::string name;
  std::vector<GlbTrack> tracks;
};

struct GlbModel {
  std::vector<GlbNode> nodes;
  // Each skin's joints (node indices); each skin gets a skinned mesh node.
  std::vector<std::vector<int>> skins;
  std::vector<GlbClip> clips;
  int mesh_vertices = 4;  // of each skin's mesh

  int add(std::string name, int parent = -1, Transform rest = {}) {
    nodes.push_back({std::move(name), parent, rest, std::nullopt});
    return static_cast<int>(nodes.size()) - 1;
  }
};

// A GLB container holding this JSON chunk and, when `bin` is given, this
// binary chunk, both as they are (padded to four bytes): for files no
// writer would make.
std::string glb_container(const std::string& json, const std::optional<std::string>& bin = std::nullopt);

// The smallest GLB a job takes as its result: one empty scene, `mark` as
// the name of the program that made it (to tell one from another), its
// bytes all ASCII, so they travel in the doubles' JSON scripts as they are
// (`mark` up to 40 plain characters).
std::string empty_scene_glb(const std::string& mark = "tests");

// The smallest skinned, animated GLB, as its JSON and binary chunk, to
// change into files no writer makes: one joint "hips" whose translation has
// a key at each of `times` (accessor 0 the times, 1 the values, each in a
// view of its own).
struct RawGlb {
  nlohmann::json json;
  std::string bin;
  std::string bytes() const { return glb_container(json.dump(), bin); }
};
RawGlb raw_glb(const std::vector<float>& times);

// The model as GLB bytes, and written to a file.
std::string glb_bytes(const GlbModel& model);
void write_glb(const fs::path& path, const GlbModel& model);

// The model as a GLB file describes it (nodes, first skin, clips), read with
// tinygltf, for files made elsewhere (the viewer's test models).
GlbModel read_glb_model(const fs::path& path);

// The position in the scene of each of `nodes` at time `t` of `clip` (its
// tracks evaluated by glTF's interpolation rules; nodes without a track keep
// their rest transform). Node -1 stands for the scene's origin.
std::vector<Vec3> world_positions_at(const GlbModel& model, const GlbClip& clip, double t,
                                     const std::vector<int>& nodes);

// The node of the first skin's skeleton (its joints and the nodes above
// them) called `name`; -1 when there is none (an added root at the origin).
int skeleton_node_named(const GlbModel& model, const std::string& name);

// The earliest keyframe time of a clip.
double clip_start(const GlbClip& clip);

// Rotation helpers for building tracks.
Quat quat_about(Vec3 axis, double degrees);
void append(std::vector<float>& values, Vec3 v);
void append(std::vector<float>& values, Quat q);

// A body shaped like the GLB SMPLToGLB writes: an "Armature" node holding
// the 22 SMPL joints (Pelvis, L_Hip, ... R_Wrist) with identity rest
// rotations and a skinned mesh of `vertices`; one clip "SMPLAnimation" of
// `frames` keys at i/fps, LINEAR, animating the Pelvis' translation and every
// joint's rotation (a walk in place with a turn).
GlbModel smpl_like_model(int frames, int fps, int vertices);

}  // namespace movelta::testing
