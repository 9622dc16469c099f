#include "backend/export/gltf_animation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include <tiny_gltf.h>

#include "backend/core/files.h"

namespace movelta {

namespace {

// Past this a clip is not a body's motion but broken keyframe times.
constexpr long kMostFrames = 1'000'000;
// The rate of a model without a clip; its one frame still needs a frame time.
constexpr double kRestPoseRate = 30;

BackendError inconsistent(const std::string& detail) {
  return BackendError::other("the model's animation data is inconsistent: " + detail);
}

// Whether `count` elements of `element` bytes, `stride` bytes apart, fit in
// the `room` bytes from their start. Checked by division: the product of a
// file's numbers may not fit in 64 bits.
bool elements_fit(size_t count, size_t element, size_t stride, size_t room) {
  if (count == 0) return true;
  if (element > room) return false;
  return count - 1 <= (room - element) / stride;
}

// The components of accessor `index` as doubles, checked against the type
// the use expects, against the bounds of its buffer, and for values that are
// not numbers. `normalized_ints` admits the integer forms glTF allows for
// rotations. An accessor without data (all zeros) may have no more elements
// than `file_size` bytes of them would make: a file's count is no reason to
// allocate terabytes.
Result<std::vector<double>> read_accessor(const tinygltf::Model& model, int index, int type, bool normalized_ints,
                                          size_t file_size) {
  const std::string what = "accessor " + std::to_string(index);
  if (index < 0 || static_cast<size_t>(index) >= model.accessors.size()) return inconsistent(what + " does not exist");
  const tinygltf::Accessor& a = model.accessors[static_cast<size_t>(index)];
  if (a.type != type) return inconsistent(what + " has the wrong type for its use");
  if (a.sparse.isSparse) {
    return BackendError::other("the model's animation uses sparse accessors, which the export cannot read");
  }
  const size_t components = static_cast<size_t>(tinygltf::GetNumComponentsInType(static_cast<uint32_t>(a.type)));
  const int size = tinygltf::GetComponentSizeInBytes(static_cast<uint32_t>(a.componentType));
  const bool is_float = a.componentType == TINYGLTF_COMPONENT_TYPE_FLOAT;
  const bool is_normalized_int = normalized_ints && a.normalized && size > 0 && size <= 2;
  if (!is_float && !is_normalized_int) return inconsistent(what + " has a component type animations cannot use");

  const size_t element = static_cast<size_t>(size) * components;
  if (a.bufferView < 0) {  // no data: all zeros
    if (!elements_fit(a.count, element, element, file_size)) {
      return inconsistent(what + " has more elements than the file can hold");
    }
    return std::vector<double>(a.count * components, 0.0);
  }
  if (static_cast<size_t>(a.bufferView) >= model.bufferViews.size()) {
    return inconsistent(what + " names a buffer view that does not exist");
  }
  const tinygltf::BufferView& view = model.bufferViews[static_cast<size_t>(a.bufferView)];
  if (view.buffer < 0 || static_cast<size_t>(view.buffer) >= model.buffers.size()) {
    return inconsistent(what + " names a buffer that does not exist");
  }
  const std::vector<unsigned char>& buffer = model.buffers[static_cast<size_t>(view.buffer)].data;
  const size_t stride = view.byteStride ? view.byteStride : element;
  const bool view_fits = view.byteOffset <= buffer.size() && view.byteLength <= buffer.size() - view.byteOffset;
  if (stride < element || !view_fits || a.byteOffset > view.byteLength ||
      !elements_fit(a.count, element, stride, view.byteLength - a.byteOffset)) {
    return inconsistent(what + " reaches past the end of its data");
  }
  const unsigned char* base = buffer.data() + view.byteOffset + a.byteOffset;
  std::vector<double> out(a.count * components);
  // A loop for each component type: looking at the type for every value
  // cost more than converting it.
  auto convert = [&](auto value_at) {
    for (size_t i = 0; i < a.count; ++i) {
      const unsigned char* p = base + i * stride;
      for (size_t c = 0; c < components; ++c) out[i * components + c] = value_at(p + c * static_cast<size_t>(size));
    }
  };
  switch (a.componentType) {
    case TINYGLTF_COMPONENT_TYPE_FLOAT:
      convert([](const unsigned char* p) { float f; std::memcpy(&f, p, 4); return double{f}; });
      break;
    case TINYGLTF_COMPONENT_TYPE_BYTE:
      convert([](const unsigned char* p) { int8_t x; std::memcpy(&x, p, 1); return std::max(x / 127.0, -1.0); });
      break;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
      convert([](const unsigned char* p) { return *p / 255.0; });
      break;
    case TINYGLTF_COMPONENT_TYPE_SHORT:
      convert([](const unsigned char* p) { int16_t x; std::memcpy(&x, p, 2); return std::max(x / 32767.0, -1.0); });
      break;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT:
      convert([](const unsigned char* p) { uint16_t x; std::memcpy(&x, p, 2); return x / 65535.0; });
      break;
  }
  if (!std::all_of(out.begin(), out.end(), [](double v) { return std::isfinite(v); })) {
    return inconsistent(what + " holds a value that is not a number");
  }
  return out;
}

Transform node_rest(const tinygltf::Node& n) {
  if (n.matrix.size() == 16) return decompose(n.matrix.data());
  Transform t;
  if (n.translation.size() == 3) t.translation = {n.translation[0], n.translation[1], n.translation[2]};
  if (n.rotation.size() == 4) t.rotation = normalized({n.rotation[0], n.rotation[1], n.rotation[2], n.rotation[3]});
  if (n.scale.size() == 3) t.scale = {n.scale[0], n.scale[1], n.scale[2]};
  return t;
}

using Path = ClipTrack::Path;
using Interpolation = ClipTrack::Interpolation;

std::optional<Path> path_of(const std::string& p) {
  if (p == "translation") return Path::Translation;
  if (p == "rotation") return Path::Rotation;
  if (p == "scale") return Path::Scale;
  return std::nullopt;  // "weights" (morph targets) and extensions' paths
}

size_t components(const ClipTrack& track) { return track.path == Path::Rotation ? 4 : 3; }

// The key's value (part 1 of the three for CUBICSPLINE: 0 is its in-tangent,
// 2 its out-tangent).
const double* value(const ClipTrack& track, size_t key, int part = 1) {
  const size_t slot = track.interpolation == Interpolation::CubicSpline ? key * 3 + static_cast<size_t>(part) : key;
  return track.values.data() + slot * components(track);
}

// The channel's sampler, keyframe times and values, checked and read.
// `file_size` as for read_accessor.
Result<ClipTrack> read_track(const tinygltf::Model& model, const tinygltf::Animation& anim,
                             const tinygltf::AnimationChannel& channel, Path path, size_t file_size) {
  if (channel.sampler < 0 || static_cast<size_t>(channel.sampler) >= anim.samplers.size()) {
    return inconsistent("a channel of clip \"" + anim.name + "\" names a sampler that does not exist");
  }
  const tinygltf::AnimationSampler& sampler = anim.samplers[static_cast<size_t>(channel.sampler)];
  ClipTrack track;
  track.path = path;
  if (sampler.interpolation == "STEP") {
    track.interpolation = Interpolation::Step;
  } else if (sampler.interpolation == "CUBICSPLINE") {
    track.interpolation = Interpolation::CubicSpline;
  } else if (sampler.interpolation == "LINEAR" || sampler.interpolation.empty()) {
    track.interpolation = Interpolation::Linear;
  } else {
    return inconsistent("a sampler interpolates by \"" + sampler.interpolation + "\", which glTF does not define");
  }
  auto times = read_accessor(model, sampler.input, TINYGLTF_TYPE_SCALAR, false, file_size);
  if (!times) return std::move(times).error();
  track.times = std::move(*times);
  if (track.times.empty()) return inconsistent("a sampler has no keyframes");
  for (size_t k = 1; k < track.times.size(); ++k) {
    if (track.times[k] < track.times[k - 1]) return inconsistent("a sampler's keyframe times go backwards");
  }
  auto values = read_accessor(model, sampler.output, path == Path::Rotation ? TINYGLTF_TYPE_VEC4 : TINYGLTF_TYPE_VEC3,
                              path == Path::Rotation, file_size);
  if (!values) return std::move(values).error();
  track.values = std::move(*values);
  const size_t keys = track.times.size();
  const size_t per_key = track.interpolation == Interpolation::CubicSpline ? 3 : 1;
  if (track.values.size() != keys * per_key * components(track)) {
    return inconsistent("a sampler has " + std::to_string(keys) + " keyframe times but " +
                        std::to_string(track.values.size() / components(track)) + " values");
  }
  if (path == Path::Rotation) {
    for (size_t k = 0; k < keys; ++k) {
      double* q = &track.values[(per_key * k + per_key / 2) * 4];  // the value, not a tangent
      const Quat unit = normalized({q[0], q[1], q[2], q[3]});
      q[0] = unit.x, q[1] = unit.y, q[2] = unit.z, q[3] = unit.w;
    }
  }
  return track;
}

// How far a keyframe time may be from a frame's time and still be on that
// frame: it absorbs their rounding (keyframe times are floats), so that a
// frame that falls on a key takes that key, which matters for STEP.
double frame_slack(double rate) { return 1e-3 / rate; }

// The track's value at time t: that of the last key within `slack`
// (frame_slack) of t or before it, or between it and the next.
void sample(const ClipTrack& track, double t, double slack, double out[4]) {
  const std::vector<double>& times = track.times;
  const auto after = std::upper_bound(times.begin(), times.end(), t + slack);
  const size_t key = after == times.begin() ? 0 : static_cast<size_t>(after - times.begin() - 1);
  const size_t n = components(track);
  const double* a = value(track, key);
  // On a key, before the first or after the last: that key's value.
  if (key == times.size() - 1 || t <= times[key] + slack || track.interpolation == Interpolation::Step) {
    std::copy(a, a + n, out);
    return;
  }
  const double t0 = times[key], t1 = times[key + 1];
  const double span = t1 - t0;
  const double s = span > 0 ? std::clamp((t - t0) / span, 0.0, 1.0) : 0.0;
  const double* b = value(track, key + 1);
  if (track.interpolation == Interpolation::CubicSpline) {
    // glTF's Hermite spline: values at the keys, tangents scaled by the span.
    const double* out_tangent = value(track, key, 2);
    const double* in_tangent = value(track, key + 1, 0);
    const double s2 = s * s, s3 = s2 * s;
    const double h00 = 2 * s3 - 3 * s2 + 1, h10 = s3 - 2 * s2 + s, h01 = -2 * s3 + 3 * s2, h11 = s3 - s2;
    for (size_t c = 0; c < n; ++c) {
      out[c] = h00 * a[c] + h10 * span * out_tangent[c] + h01 * b[c] + h11 * span * in_tangent[c];
    }
  } else if (track.path == Path::Rotation) {
    const Quat q = slerp({a[0], a[1], a[2], a[3]}, {b[0], b[1], b[2], b[3]}, s);
    out[0] = q.x, out[1] = q.y, out[2] = q.z, out[3] = q.w;
  } else {
    for (size_t c = 0; c < n; ++c) out[c] = a[c] + (b[c] - a[c]) * s;
  }
}

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

}  // namespace

// Builds a SkeletonAnimation from a loaded model, step by step.
class SkeletonAnimationReader {
 public:
  SkeletonAnimationReader(const tinygltf::Model& model, size_t file_size) : model_(model), file_size_(file_size) {}

  Result<SkeletonAnimation> read() {
    if (model_.skins.empty() || model_.skins[0].joints.empty()) return BackendError::other(kNoSkeleton);
    MOVELTA_TRY(find_parents());
    MOVELTA_TRY(collect_skeleton(model_.skins[0]));
    MOVELTA_TRY(read_clip());
    return std::move(out_);
  }

 private:
  Status find_parents() {
    const size_t n = model_.nodes.size();
    file_parent_.assign(n, -1);
    for (size_t i = 0; i < n; ++i) {
      for (int c : model_.nodes[i].children) {
        if (c < 0 || static_cast<size_t>(c) >= n) return inconsistent("a node's child does not exist");
        if (file_parent_[static_cast<size_t>(c)] != -1 || static_cast<size_t>(c) == i) {
          return inconsistent("node " + std::to_string(c) + " has more than one parent");
        }
        file_parent_[static_cast<size_t>(c)] = static_cast<int>(i);
      }
    }
    return Status::success();
  }

  // The chain of nodes from `node` up to the scene: node first.
  Result<std::vector<int>> chain_up(int node) const {
    std::vector<int> chain;
    for (int at = node; at != -1; at = file_parent_[static_cast<size_t>(at)]) {
      if (chain.size() > model_.nodes.size()) return inconsistent("the node hierarchy has a cycle");
      chain.push_back(at);
    }
    return chain;
  }

  Status collect_skeleton(const tinygltf::Skin& skin) {
    const size_t n = model_.nodes.size();
    std::vector<char> is_joint(n, 0), in_skeleton(n, 0);
    for (int j : skin.joints) {
      if (j < 0 || static_cast<size_t>(j) >= n) return inconsistent("a joint of the skin does not exist");
      if (is_joint[static_cast<size_t>(j)]) return inconsistent("the skin lists a joint twice");
      is_joint[static_cast<size_t>(j)] = 1;
    }
    // The top joints: joints with no joint above them.
    std::vector<std::vector<int>> top_chains;
    for (int j : skin.joints) {
      auto chain = chain_up(j);
      if (!chain) return std::move(chain).error();
      for (int at : *chain) in_skeleton[static_cast<size_t>(at)] = 1;
      if (std::none_of(chain->begin() + 1, chain->end(), [&](int a) { return is_joint[static_cast<size_t>(a)]; })) {
        top_chains.push_back(std::move(*chain));
      }
    }
    // Several top joints hang from the lowest node above them all, which
    // then roots the skeleton; with none, an added root at the origin does.
    bool add_root = false;
    if (top_chains.size() > 1) {
      int common = -1;
      for (size_t k = 1; k < top_chains[0].size() && common == -1; ++k) {
        const int candidate = top_chains[0][k];
        if (std::all_of(top_chains.begin() + 1, top_chains.end(), [&](const std::vector<int>& c) {
              return std::find(c.begin(), c.end(), candidate) != c.end();
            })) {
          common = candidate;
        }
      }
      if (common >= 0) {
        is_joint[static_cast<size_t>(common)] = 1;
      } else {
        add_root = true;
      }
    }

    // Nodes depth first from the scene down, children in the file's order,
    // keeping only the skeleton's nodes.
    std::vector<int> order;
    std::vector<int> stack;
    for (size_t i = n; i-- > 0;) {
      if (in_skeleton[i] && file_parent_[i] == -1) stack.push_back(static_cast<int>(i));
    }
    while (!stack.empty()) {
      const int at = stack.back();
      stack.pop_back();
      order.push_back(at);
      const auto& children = model_.nodes[static_cast<size_t>(at)].children;
      for (auto c = children.rbegin(); c != children.rend(); ++c) {
        if (in_skeleton[static_cast<size_t>(*c)]) stack.push_back(*c);
      }
    }

    auto& nodes = out_.nodes_;
    node_index_.assign(n, -1);
    if (add_root) {
      nodes.push_back({});
      nodes.back().joint = 0;
      out_.joints_.push_back({"root", -1});
      out_.joint_node_.push_back(0);
    }
    for (int file_node : order) {
      SkeletonAnimation::Node node;
      const int parent_file = file_parent_[static_cast<size_t>(file_node)];
      node.parent = parent_file >= 0 ? node_index_[static_cast<size_t>(parent_file)] : (add_root ? 0 : -1);
      node.rest = node_rest(model_.nodes[static_cast<size_t>(file_node)]);
      const int index = static_cast<int>(nodes.size());
      node_index_[static_cast<size_t>(file_node)] = index;
      if (is_joint[static_cast<size_t>(file_node)]) {
        node.joint = static_cast<int>(out_.joints_.size());
        int parent_joint = -1;
        for (int p = node.parent; p != -1 && parent_joint == -1; p = nodes[static_cast<size_t>(p)].parent) {
          parent_joint = nodes[static_cast<size_t>(p)].joint;
        }
        out_.joints_.push_back({model_.nodes[static_cast<size_t>(file_node)].name, parent_joint});
        out_.joint_node_.push_back(index);
      }
      nodes.push_back(node);
    }
    for (const auto& node : nodes) {
      const Vec3 scale = node.rest.scale;
      if (!(scale.x > 0 && scale.x == scale.y && scale.x == scale.z)) out_.scales_uniformly_ = false;
    }
    for (int joint_node : out_.joint_node_) {
      std::vector<int> chain;
      for (int at = joint_node; at != -1; at = nodes[static_cast<size_t>(at)].parent) {
        if (at != joint_node && nodes[static_cast<size_t>(at)].joint != -1) break;
        chain.push_back(at);
      }
      std::reverse(chain.begin(), chain.end());
      out_.joint_chain_.push_back(std::move(chain));
    }
    return Status::success();
  }

  Status read_clip() {
    // The clip that moves the most of the skeleton's nodes.
    const tinygltf::Animation* clip = nullptr;
    size_t best = 0;
    for (const auto& anim : model_.animations) {
      size_t moving = 0;
      for (const auto& ch : anim.channels) {
        if (targets_skeleton(ch)) ++moving;
      }
      if (moving > best) {
        best = moving;
        clip = &anim;
      }
    }
    if (!clip) return Status::success();  // the rest pose, as one frame

    std::vector<ClipTrack> tracks;
    std::vector<int> moved;  // the node each track moves
    for (const auto& ch : clip->channels) {
      if (!targets_skeleton(ch)) continue;
      auto track = read_track(model_, *clip, ch, *path_of(ch.target_path), file_size_);
      if (!track) return std::move(track).error();
      if (track->path == Path::Scale) out_.scales_uniformly_ = false;
      tracks.push_back(std::move(*track));
      moved.push_back(node_index_[static_cast<size_t>(ch.target_node)]);
    }
    out_.clip_name_ = clip->name;
    MOVELTA_TRY(find_timing(tracks));
    for (size_t i = 0; i < tracks.size(); ++i) {
      out_.nodes_[static_cast<size_t>(moved[i])].tracks.push_back(std::move(tracks[i]));
    }
    return Status::success();
  }

  // The clip's span and rate. The rate comes from the track with the most
  // keys: its typical step between keys, refined over its whole span so that
  // the rounding of float keyframe times averages out (and a track with gaps,
  // where a tracked person was lost for a while, still gives the right step).
  Status find_timing(const std::vector<ClipTrack>& tracks) {
    double start = std::numeric_limits<double>::infinity(), end = -start;
    const ClipTrack* densest = &tracks.front();
    for (const ClipTrack& t : tracks) {
      start = std::min(start, t.times.front());
      end = std::max(end, t.times.back());
      if (t.times.size() > densest->times.size()) densest = &t;
    }
    out_.start_time_ = start;
    std::vector<double> steps;
    const std::vector<double>& keys = densest->times;
    for (size_t k = 1; k < keys.size(); ++k) {
      if (keys[k] > keys[k - 1]) steps.push_back(keys[k] - keys[k - 1]);
    }
    if (steps.empty()) {  // one key per track: a pose, not a motion
      out_.frame_rate_ = kRestPoseRate;
      out_.frame_count_ = 1;
      return Status::success();
    }
    const double span = keys.back() - keys.front();
    const double step = span / std::round(span / median(steps));
    double rate = 1 / step;
    // A whole number of frames a second, but for the rounding of its times;
    // a rate below one stays as it is (rounded, it could become 0).
    if (rate >= 1 && std::abs(rate - std::round(rate)) < 1e-3) rate = std::round(rate);
    const double frames = std::round((end - start) * rate) + 1;
    if (!(rate > 0 && std::isfinite(rate) && frames <= kMostFrames)) {
      return inconsistent("its keyframe times span " + std::to_string(end - start) + " s at " +
                          std::to_string(rate) + " frames a second");
    }
    out_.frame_rate_ = rate;
    out_.frame_count_ = static_cast<int>(frames);
    return Status::success();
  }

  bool targets_skeleton(const tinygltf::AnimationChannel& ch) const {
    return ch.target_node >= 0 && static_cast<size_t>(ch.target_node) < node_index_.size() &&
           node_index_[static_cast<size_t>(ch.target_node)] != -1 && path_of(ch.target_path).has_value();
  }

  const tinygltf::Model& model_;
  size_t file_size_;
  std::vector<int> file_parent_;
  std::vector<int> node_index_;  // file node -> skeleton node, -1 outside the skeleton
  SkeletonAnimation out_;
};

Transform SkeletonAnimation::node_local(int frame, const Node& node) const {
  Transform x = node.rest;
  const double time = frame_time(frame), slack = frame_slack(frame_rate_);
  for (const ClipTrack& track : node.tracks) {
    double v[4];
    sample(track, time, slack, v);
    switch (track.path) {
      case Path::Translation: x.translation = {v[0], v[1], v[2]}; break;
      // A key's value is a unit quaternion already; one between keys is made one.
      case Path::Rotation: x.rotation = normalized({v[0], v[1], v[2], v[3]}); break;
      case Path::Scale: x.scale = {v[0], v[1], v[2]}; break;
    }
  }
  return x;
}

Transform SkeletonAnimation::local(int frame, int joint) const {
  return node_local(frame, nodes_[static_cast<size_t>(joint_node_[static_cast<size_t>(joint)])]);
}

Transform SkeletonAnimation::from_parent_joint(int frame, int joint) const {
  const std::vector<int>& chain = joint_chain_[static_cast<size_t>(joint)];
  Transform t = node_local(frame, nodes_[static_cast<size_t>(chain.front())]);
  for (size_t k = 1; k < chain.size(); ++k) {
    t = compose_uniform(t, node_local(frame, nodes_[static_cast<size_t>(chain[k])]));
  }
  return t;
}

std::vector<Affine> SkeletonAnimation::in_scene(const std::vector<Transform>& node_locals) const {
  std::vector<Affine> node_world(nodes_.size());
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Affine local = to_affine(node_locals[i]);
    const int parent = nodes_[i].parent;
    node_world[i] = parent >= 0 ? node_world[static_cast<size_t>(parent)] * local : local;
  }
  std::vector<Affine> out;
  for (int n : joint_node_) out.push_back(node_world[static_cast<size_t>(n)]);
  return out;
}

std::vector<Affine> SkeletonAnimation::rest_world() const {
  std::vector<Transform> rest;
  for (const Node& node : nodes_) rest.push_back(node.rest);
  return in_scene(rest);
}

std::vector<Affine> SkeletonAnimation::world(int frame) const {
  std::vector<Transform> locals;
  for (const Node& node : nodes_) locals.push_back(node_local(frame, node));
  return in_scene(locals);
}

Vec3 SkeletonAnimation::world_position(int frame, int joint) const {
  return world(frame)[static_cast<size_t>(joint)].translation;
}

namespace {

// Images are not decoded: the exports need the skeleton and its motion only.
bool skip_image(tinygltf::Image*, const int, std::string*, std::string*, int, int, const unsigned char*, int, void*) {
  return true;
}

}  // namespace

Result<SkeletonAnimation> read_skeleton_animation(std::string_view bytes, const std::string& name,
                                                  const fs::path& folder) {
  if (bytes.size() < 12 || bytes.compare(0, 4, "glTF") != 0) {
    return BackendError::other(name + " is not a GLB file (a binary glTF model)");
  }
  if (bytes.size() > std::numeric_limits<unsigned int>::max()) {
    return BackendError::other(name + " is too large to read as a GLB file");
  }
  tinygltf::TinyGLTF loader;
  loader.SetImageLoader(skip_image, nullptr);
  tinygltf::Model model;
  std::string err, warn;
  bool loaded = false;
  try {
    loaded = loader.LoadBinaryFromMemory(&model, &err, &warn, reinterpret_cast<const unsigned char*>(bytes.data()),
                                         static_cast<unsigned int>(bytes.size()), folder.string());
  } catch (const std::exception& e) {
    // tinygltf throws for some files it cannot read (a buffer declared
    // empty beside a binary chunk: std::out_of_range); its text is for
    // developers.
    err = std::string("its parts do not fit together (") + e.what() + ")";
  }
  if (!loaded) {
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return BackendError::other(name + " is not a readable GLB file: " + err);
  }
  return SkeletonAnimationReader(model, bytes.size()).read();
}

Result<SkeletonAnimation> read_skeleton_animation(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return BackendError::other("cannot read " + path.string() + ": " + bytes.error().to_string());
  return read_skeleton_animation(*bytes, path.filename().string(), path.parent_path());
}

}  // namespace movelta
