#include "backend/export/gltf_animation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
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

// An accessor's data, checked: where its elements are and how to read them.
struct AccessorData {
  const unsigned char* base = nullptr;  // none: every value is zero
  size_t count = 0;                     // elements
  size_t stride = 0;                    // bytes from one element to the next
  size_t components = 0;                // per element
  int component_type = TINYGLTF_COMPONENT_TYPE_FLOAT;
  size_t size = 4;                      // bytes per component
};

// Whether `count` elements of `element` bytes, `stride` bytes apart, fit in
// the `room` bytes from their start. Checked by division: the product of a
// file's numbers may not fit in 64 bits.
bool elements_fit(size_t count, size_t element, size_t stride, size_t room) {
  if (count == 0) return true;
  if (element > room) return false;
  return count - 1 <= (room - element) / stride;
}

// Checks accessor `index` against the type the use expects, against the
// bounds of its buffer, and for values that are not numbers. `normalized_ints`
// admits the integer forms glTF allows for rotations. An accessor without
// data (all zeros) may have no more elements than `file_size` bytes of
// them would make: a file's count is no reason to allocate terabytes.
Result<AccessorData> check_accessor(const tinygltf::Model& model, int index, int type, bool normalized_ints,
                                    size_t file_size) {
  const std::string what = "accessor " + std::to_string(index);
  if (index < 0 || static_cast<size_t>(index) >= model.accessors.size()) return inconsistent(what + " does not exist");
  const tinygltf::Accessor& a = model.accessors[static_cast<size_t>(index)];
  if (a.type != type) return inconsistent(what + " has the wrong type for its use");
  if (a.sparse.isSparse) {
    return BackendError::other("the model's animation uses sparse accessors, which the export cannot read");
  }
  const int components = tinygltf::GetNumComponentsInType(static_cast<uint32_t>(a.type));
  const int size = tinygltf::GetComponentSizeInBytes(static_cast<uint32_t>(a.componentType));
  const bool is_float = a.componentType == TINYGLTF_COMPONENT_TYPE_FLOAT;
  const bool is_normalized_int = normalized_ints && a.normalized && size > 0 && size <= 2;
  if (!is_float && !is_normalized_int) return inconsistent(what + " has a component type animations cannot use");

  AccessorData data;
  data.count = a.count;
  data.components = static_cast<size_t>(components);
  data.component_type = a.componentType;
  data.size = static_cast<size_t>(size);
  const size_t element = data.size * data.components;
  if (a.bufferView < 0) {  // no data: all zeros
    if (!elements_fit(a.count, element, element, file_size)) {
      return inconsistent(what + " has more elements than the file can hold");
    }
    return data;
  }
  if (static_cast<size_t>(a.bufferView) >= model.bufferViews.size()) {
    return inconsistent(what + " names a buffer view that does not exist");
  }
  const tinygltf::BufferView& view = model.bufferViews[static_cast<size_t>(a.bufferView)];
  if (view.buffer < 0 || static_cast<size_t>(view.buffer) >= model.buffers.size()) {
    return inconsistent(what + " names a buffer that does not exist");
  }
  const std::vector<unsigned char>& buffer = model.buffers[static_cast<size_t>(view.buffer)].data;
  data.stride = view.byteStride ? view.byteStride : element;
  const bool view_fits = view.byteOffset <= buffer.size() && view.byteLength <= buffer.size() - view.byteOffset;
  if (data.stride < element || !view_fits || a.byteOffset > view.byteLength ||
      !elements_fit(a.count, element, data.stride, view.byteLength - a.byteOffset)) {
    return inconsistent(what + " reaches past the end of its data");
  }
  data.base = buffer.data() + view.byteOffset + a.byteOffset;
  if (is_float) {  // integers are numbers
    for (size_t i = 0; i < data.count; ++i) {
      const unsigned char* e = data.base + i * data.stride;
      for (size_t c = 0; c < data.components; ++c) {
        float f;
        std::memcpy(&f, e + 4 * c, 4);
        if (!std::isfinite(f)) return inconsistent(what + " holds a value that is not a number");
      }
    }
  }
  return data;
}

// The components of a checked accessor as doubles.
std::vector<double> accessor_values(const AccessorData& data) {
  std::vector<double> out(data.count * data.components, 0.0);
  if (!data.base) return out;
  // A loop for each component type: looking at the type for every value
  // cost more than converting it.
  auto convert = [&](auto value_at) {
    for (size_t i = 0; i < data.count; ++i) {
      const unsigned char* p = data.base + i * data.stride;
      for (size_t c = 0; c < data.components; ++c) out[i * data.components + c] = value_at(p + c * data.size);
    }
  };
  switch (data.component_type) {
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

enum class Path { Translation, Rotation, Scale };
enum class Interpolation { Linear, Step, CubicSpline };

std::optional<Path> path_of(const std::string& p) {
  if (p == "translation") return Path::Translation;
  if (p == "rotation") return Path::Rotation;
  if (p == "scale") return Path::Scale;
  return std::nullopt;  // "weights" (morph targets) and extensions' paths
}

// The keyframe times of the clip's samplers, read once for each accessor
// (a clip's channels usually share one).
class KeyframeTimes {
 public:
  KeyframeTimes(const tinygltf::Model& model, size_t file_size) : model_(model), file_size_(file_size) {}

  size_t file_size() const { return file_size_; }

  Result<std::shared_ptr<const std::vector<double>>> get(int accessor) {
    if (auto known = times_.find(accessor); known != times_.end()) return known->second;
    auto data = check_accessor(model_, accessor, TINYGLTF_TYPE_SCALAR, false, file_size_);
    if (!data) return std::move(data).error();
    auto times = accessor_values(*data);
    if (times.empty()) return inconsistent("a sampler has no keyframes");
    for (size_t k = 1; k < times.size(); ++k) {
      if (times[k] < times[k - 1]) return inconsistent("a sampler's keyframe times go backwards");
    }
    return times_[accessor] = std::make_shared<const std::vector<double>>(std::move(times));
  }

 private:
  const tinygltf::Model& model_;
  size_t file_size_;
  std::map<int, std::shared_ptr<const std::vector<double>>> times_;
};

}  // namespace

// One channel of the clip, checked, ready to be sampled. Its values are
// read from the parsed file when it is first sampled, on the thread that
// samples it: an export converts its joints on two threads.
struct ClipTrack {
  int node = -1;  // index into the skeleton's nodes
  Path path = Path::Translation;
  Interpolation interpolation = Interpolation::Linear;
  std::shared_ptr<const std::vector<double>> times;
  AccessorData output;  // its values in the parsed file
  size_t components = 3;
  // Key k falls on frame k, for every frame: a frame's value is its key's.
  bool on_frames = false;

  // Per key: components, or in-tangent, value, out-tangent for CUBICSPLINE.
  // A rotation's values (not its tangents) are unit quaternions.
  const std::vector<double>& values() const {
    std::call_once(*read_, [this] { read(); });
    return values_;
  }
  // The key's value (the middle of the three for CUBICSPLINE).
  const double* value(size_t key, int part = 1) const { return values().data() + offset(key, part); }

 private:
  size_t offset(size_t key, int part) const {
    const size_t slot = interpolation == Interpolation::CubicSpline ? key * 3 + static_cast<size_t>(part) : key;
    return slot * components;
  }
  void read() const {
    values_ = accessor_values(output);
    if (path != Path::Rotation) return;
    for (size_t k = 0; k < times->size(); ++k) {
      double* q = values_.data() + offset(k, 1);
      const Quat unit = normalized({q[0], q[1], q[2], q[3]});
      q[0] = unit.x, q[1] = unit.y, q[2] = unit.z, q[3] = unit.w;
    }
  }
  mutable std::vector<double> values_;
  std::unique_ptr<std::once_flag> read_ = std::make_unique<std::once_flag>();
};

namespace {

// The channel's sampler, keyframe times and values, checked.
Result<ClipTrack> read_track(const tinygltf::Model& model, const tinygltf::Animation& anim,
                             const tinygltf::AnimationChannel& channel, Path path, KeyframeTimes& times) {
  if (channel.sampler < 0 || static_cast<size_t>(channel.sampler) >= anim.samplers.size()) {
    return inconsistent("a channel of clip \"" + anim.name + "\" names a sampler that does not exist");
  }
  const tinygltf::AnimationSampler& sampler = anim.samplers[static_cast<size_t>(channel.sampler)];
  ClipTrack track;
  track.path = path;
  track.components = path == Path::Rotation ? 4 : 3;
  if (sampler.interpolation == "STEP") {
    track.interpolation = Interpolation::Step;
  } else if (sampler.interpolation == "CUBICSPLINE") {
    track.interpolation = Interpolation::CubicSpline;
  } else if (sampler.interpolation == "LINEAR" || sampler.interpolation.empty()) {
    track.interpolation = Interpolation::Linear;
  } else {
    return inconsistent("a sampler interpolates by \"" + sampler.interpolation + "\", which glTF does not define");
  }
  auto keys = times.get(sampler.input);
  if (!keys) return std::move(keys).error();
  track.times = std::move(*keys);
  auto output = check_accessor(model, sampler.output, path == Path::Rotation ? TINYGLTF_TYPE_VEC4 : TINYGLTF_TYPE_VEC3,
                               path == Path::Rotation, times.file_size());
  if (!output) return std::move(output).error();
  track.output = *output;
  const size_t count = track.times->size();
  const size_t per_key = track.interpolation == Interpolation::CubicSpline ? 3 : 1;
  if (track.output.count != count * per_key) {
    return inconsistent("a sampler has " + std::to_string(count) + " keyframe times but " +
                        std::to_string(track.output.count) + " values");
  }
  return track;
}

// How far a keyframe time may be from a frame's time and still be on that
// frame: it absorbs their rounding (keyframe times are floats), so that a
// frame that falls on a key takes that key, which matters for STEP.
double frame_slack(double rate) { return 1e-3 / rate; }

// The track's value at time t. `key` starts at a key at or before t, and is
// moved on to the last key within `slack` (frame_slack) of t or before it.
void sample(const ClipTrack& track, double t, double slack, size_t& key, double out[4]) {
  const size_t last = track.times->size() - 1;
  while (key < last && (*track.times)[key + 1] <= t + slack) ++key;
  const int n = track.components;
  const double* a = track.value(key);
  // On a key, before the first or after the last: that key's value.
  if (key == last || t <= (*track.times)[key] + slack || track.interpolation == Interpolation::Step) {
    std::copy(a, a + n, out);
    return;
  }
  const double t0 = (*track.times)[key], t1 = (*track.times)[key + 1];
  const double span = t1 - t0;
  const double s = span > 0 ? std::clamp((t - t0) / span, 0.0, 1.0) : 0.0;
  const double* b = track.value(key + 1);
  if (track.interpolation == Interpolation::CubicSpline) {
    // glTF's Hermite spline: values at the keys, tangents scaled by the span.
    const double* out_tangent = track.value(key, 2);
    const double* in_tangent = track.value(key + 1, 0);
    const double s2 = s * s, s3 = s2 * s;
    const double h00 = 2 * s3 - 3 * s2 + 1, h10 = s3 - 2 * s2 + s, h01 = -2 * s3 + 3 * s2, h11 = s3 - s2;
    for (int c = 0; c < n; ++c) {
      out[c] = h00 * a[c] + h10 * span * out_tangent[c] + h01 * b[c] + h11 * span * in_tangent[c];
    }
  } else if (track.path == Path::Rotation) {
    const Quat q = slerp({a[0], a[1], a[2], a[3]}, {b[0], b[1], b[2], b[3]}, s);
    out[0] = q.x, out[1] = q.y, out[2] = q.z, out[3] = q.w;
  } else {
    for (int c = 0; c < n; ++c) out[c] = a[c] + (b[c] - a[c]) * s;
  }
}

// Sets what the track moves of `x` to its value at frame `frame`, whose
// clip time is `time`; `key` as for sample.
void move(const ClipTrack& t, int frame, double time, double slack, size_t& key, Transform& x) {
  double sampled[4];
  const double* v = sampled;
  if (t.on_frames) {
    v = t.value(static_cast<size_t>(frame));
  } else {
    sample(t, time, slack, key, sampled);
  }
  switch (t.path) {
    case Path::Translation: x.translation = {v[0], v[1], v[2]}; break;
    // A key's value is a unit quaternion already; one between keys is made one.
    case Path::Rotation: x.rotation = t.on_frames ? Quat{v[0], v[1], v[2], v[3]} : normalized({v[0], v[1], v[2], v[3]}); break;
    case Path::Scale: x.scale = {v[0], v[1], v[2]}; break;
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
  SkeletonAnimationReader(std::shared_ptr<const tinygltf::Model> model, size_t file_size)
      : parsed_(std::move(model)), model_(*parsed_), file_size_(file_size) {}

  Result<SkeletonAnimation> read() {
    if (model_.skins.empty() || model_.skins[0].joints.empty()) return BackendError::other(kNoSkeleton);
    MOVELTA_TRY(find_parents());
    MOVELTA_TRY(collect_skeleton(model_.skins[0]));
    MOVELTA_TRY(read_clip());
    out_.model_ = parsed_;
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
    for (auto& node : nodes) {
      node.rest_affine = to_affine(node.rest);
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

    KeyframeTimes times(model_, file_size_);
    std::vector<ClipTrack> tracks;
    for (const auto& ch : clip->channels) {
      if (!targets_skeleton(ch)) continue;
      auto track = read_track(model_, *clip, ch, *path_of(ch.target_path), times);
      if (!track) return std::move(track).error();
      track->node = node_index_[static_cast<size_t>(ch.target_node)];
      if (track->path == Path::Scale) out_.scales_uniformly_ = false;
      tracks.push_back(std::move(*track));
    }
    out_.clip_name_ = clip->name;
    MOVELTA_TRY(find_timing(tracks));

    // Tracks are sampled when a frame is asked for, at once where a track
    // has a key on every frame (as a body's clip has).
    const int frames = out_.frame_count_;
    const double slack = frame_slack(out_.frame_rate_);
    for (ClipTrack& t : tracks) {
      const std::vector<double>& keys = *t.times;
      t.on_frames = keys.size() == static_cast<size_t>(frames);
      for (size_t k = 0; k < keys.size() && t.on_frames; ++k) {
        t.on_frames = std::abs(keys[k] - out_.frame_time(static_cast<int>(k))) <= slack;
      }
    }
    auto& nodes = out_.nodes_;
    for (size_t i = 0; i < tracks.size(); ++i) {
      auto& node = nodes[static_cast<size_t>(tracks[i].node)];
      node.tracks.push_back(static_cast<int>(i));
      if (tracks[i].path == Path::Translation) node.translated = true;
    }
    out_.tracks_ = std::make_shared<const std::vector<ClipTrack>>(std::move(tracks));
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
      start = std::min(start, t.times->front());
      end = std::max(end, t.times->back());
      if (t.times->size() > densest->times->size()) densest = &t;
    }
    out_.start_time_ = start;
    std::vector<double> steps;
    const std::vector<double>& keys = *densest->times;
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

  std::shared_ptr<const tinygltf::Model> parsed_;
  const tinygltf::Model& model_;
  size_t file_size_;
  std::vector<int> file_parent_;
  std::vector<int> node_index_;  // file node -> skeleton node, -1 outside the skeleton
  SkeletonAnimation out_;
};

const Transform& SkeletonAnimation::rest_local(int joint) const {
  return nodes_[static_cast<size_t>(joint_node_[static_cast<size_t>(joint)])].rest;
}

Transform SkeletonAnimation::node_local(int frame, const Node& node) const {
  Transform x = node.rest;
  const double time = frame_time(frame), slack = frame_slack(frame_rate_);
  for (int index : node.tracks) {
    const ClipTrack& t = (*tracks_)[static_cast<size_t>(index)];
    // The last key at or before the frame: where sample's cursor would be.
    const auto after = std::upper_bound(t.times->begin(), t.times->end(), time + slack);
    size_t key = after == t.times->begin() ? 0 : static_cast<size_t>(after - t.times->begin() - 1);
    move(t, frame, time, slack, key, x);
  }
  return x;
}

void SkeletonAnimation::node_locals(const Node& node, int frames, Transform* out) const {
  std::fill(out, out + frames, node.rest);
  const double slack = frame_slack(frame_rate_);
  for (int index : node.tracks) {
    const ClipTrack& t = (*tracks_)[static_cast<size_t>(index)];
    size_t key = 0;
    for (int f = 0; f < frames; ++f) move(t, f, frame_time(f), slack, key, out[f]);
  }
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

void SkeletonAnimation::from_parent_joint(int joint, int frames, Transform* out) const {
  const std::vector<int>& chain = joint_chain_[static_cast<size_t>(joint)];
  if (chain.size() == 1) return node_locals(nodes_[static_cast<size_t>(chain.front())], frames, out);
  for (int f = 0; f < frames; ++f) out[f] = from_parent_joint(f, joint);
}

bool SkeletonAnimation::keeps_place_from_parent(int joint) const {
  const std::vector<int>& chain = joint_chain_[static_cast<size_t>(joint)];
  return chain.size() == 1 && !nodes_[static_cast<size_t>(chain.front())].translated;
}

bool SkeletonAnimation::moves_from_parent(int joint) const {
  const std::vector<int>& chain = joint_chain_[static_cast<size_t>(joint)];
  return std::any_of(chain.begin(), chain.end(), [&](int n) { return !nodes_[static_cast<size_t>(n)].tracks.empty(); });
}

template <class Fn>
void SkeletonAnimation::compose_with(Fn local_of, std::vector<Affine>& node_world) const {
  node_world.resize(nodes_.size());
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Node& node = nodes_[i];
    const Affine local = local_of(node);
    node_world[i] = node.parent >= 0 ? node_world[static_cast<size_t>(node.parent)] * local : local;
  }
}

void SkeletonAnimation::compose(int frame, std::vector<Affine>& node_world) const {
  compose_with([&](const Node& node) { return node.tracks.empty() ? node.rest_affine : to_affine(node_local(frame, node)); },
               node_world);
}

std::vector<Affine> SkeletonAnimation::rest_world() const {
  std::vector<Affine> node_world;
  compose_with([](const Node& node) { return node.rest_affine; }, node_world);
  std::vector<Affine> out;
  for (int n : joint_node_) out.push_back(node_world[static_cast<size_t>(n)]);
  return out;
}

void SkeletonAnimation::world(int frame, std::vector<Affine>& out) const {
  thread_local std::vector<Affine> node_world;
  compose(frame, node_world);
  out.resize(joint_node_.size());
  for (size_t j = 0; j < joint_node_.size(); ++j) out[j] = node_world[static_cast<size_t>(joint_node_[j])];
}

std::vector<Affine> SkeletonAnimation::world(int frame) const {
  std::vector<Affine> out;
  world(frame, out);
  return out;
}

Vec3 SkeletonAnimation::world_position(int frame, int joint) const {
  std::vector<Affine> out;
  world(frame, out);
  return out[static_cast<size_t>(joint)].translation;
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
  auto model = std::make_shared<tinygltf::Model>();
  std::string err, warn;
  bool loaded = false;
  try {
    loaded = loader.LoadBinaryFromMemory(model.get(), &err, &warn, reinterpret_cast<const unsigned char*>(bytes.data()),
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
  return SkeletonAnimationReader(std::move(model), bytes.size()).read();
}

Result<SkeletonAnimation> read_skeleton_animation(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return BackendError::other("cannot read " + path.string() + ": " + bytes.error().to_string());
  return read_skeleton_animation(*bytes, path.filename().string(), path.parent_path());
}

}  // namespace movelta
