#include "backend/export/bvh.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <iterator>
#include <numbers>
#include <set>
#include <string_view>
#include <vector>

#include "backend/core/files.h"

namespace movelta {

namespace {

constexpr double kCentimetresPerMetre = 100;
constexpr double kDegreesPerRadian = 180 / std::numbers::pi;
// A joint whose offset from its parent strays further than this from its
// OFFSET in some frame gets position channels (centimetres: 0.01 mm).
constexpr double kOffsetTolerance = 1e-3;

// Joint names as BVH readers split them: at white space, and some at braces.
std::vector<std::string> bvh_names(const std::vector<SkeletonJoint>& joints) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (size_t j = 0; j < joints.size(); ++j) {
    std::string name;
    bool replaced = false;  // one _ for a run of other characters (a UTF-8 letter, "  ")
    for (unsigned char c : joints[j].name) {
      const bool safe = std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':';
      if (safe && c < 0x80) {
        name += static_cast<char>(c);
        replaced = false;
      } else if (!replaced) {
        name += '_';
        replaced = true;
      }
    }
    if (name.empty() || name == "_") name = "joint" + std::to_string(j);
    std::string unique = name;
    for (int k = 2; taken.contains(unique); ++k) unique = name + "_" + std::to_string(k);
    taken.insert(unique);
    names.push_back(std::move(unique));
  }
  return names;
}

struct Euler {
  double z = 0, x = 0, y = 0;  // radians, in the order of the CHANNELS
};

double wrap_near(double angle, double reference) {
  constexpr double turn = 2 * std::numbers::pi;
  return angle + turn * std::round((reference - angle) / turn);
}

// Angles with R = Rz(z)·Rx(x)·Ry(y), of the two solutions (each up to whole
// turns) the one nearest `previous`, so that a joint's angles change smoothly.
Euler euler_zxy(const Mat3& r, const Euler& previous) {
  const auto& m = r.m;
  const double sx = std::clamp(m[2][1], -1.0, 1.0);
  Euler a;
  a.x = std::asin(sx);
  if (std::abs(sx) < 1 - 1e-12) {
    a.z = std::atan2(-m[0][1], m[1][1]);
    a.y = std::atan2(-m[2][0], m[2][2]);
  } else {
    // Gimbal lock: only z + y (or z - y) is defined; keep z where it was.
    a.z = previous.z;
    const double sum = std::atan2(m[1][0], m[0][0]);
    a.y = sx > 0 ? sum - a.z : a.z - sum;
  }
  auto near = [&](Euler e) {
    return Euler{wrap_near(e.z, previous.z), wrap_near(e.x, previous.x), wrap_near(e.y, previous.y)};
  };
  auto distance = [&](const Euler& e) {
    return (e.z - previous.z) * (e.z - previous.z) + (e.x - previous.x) * (e.x - previous.x) +
           (e.y - previous.y) * (e.y - previous.y);
  };
  // The other solution is half a turn away in z and in y.
  const Euler first = near(a);
  const Euler second = near({a.z + std::numbers::pi, std::numbers::pi - a.x, a.y + std::numbers::pi});
  return distance(first) <= distance(second) ? first : second;
}

// Numbers with four decimals: exact to 1 µm for positions in centimetres
// and to 0.0001° for angles. Only finite numbers.
void append_number(std::string& out, double v) {
  // Room for the largest double's 309 digits, its sign, point and decimals.
  char buf[320];
  const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4).ptr;
  // A value that rounds to zero is written as zero, without a sign.
  const char* begin = std::string_view(buf, end) == "-0.0000" ? buf + 1 : buf;
  out.append(begin, end);
}

void append_vec(std::string& out, Vec3 v) {
  append_number(out, v.x);
  out += ' ';
  append_number(out, v.y);
  out += ' ';
  append_number(out, v.z);
}

// A joint in one frame relative to its parent: where it is (centimetres, in
// the scene for the root) and its rotation.
struct Motion {
  Vec3 position;
  Mat3 rotation;
};

// One joint's values in one frame, as written.
struct Sample {
  Vec3 position;  // centimetres: in the scene for the root, from the parent otherwise
  Euler rotation;
};

class BvhWriter {
 public:
  BvhWriter(const SkeletonAnimation& animation, const ExportProgressFn& progress, const ExportCancel& cancel)
      : anim_(animation), joints_(animation.joints()), progress_(progress), cancel_(cancel) {}

  Result<std::string> write() {
    const size_t count = joints_.size();
    children_.resize(count);
    for (size_t j = 0; j < count; ++j) {
      if (joints_[j].parent >= 0) children_[static_cast<size_t>(joints_[j].parent)].push_back(static_cast<int>(j));
    }
    names_ = bvh_names(joints_);
    prepare();
    for (size_t j = 0; j < count; ++j) {
      const Vec3 o = offsets_[j];
      if (!std::isfinite(o.x) || !std::isfinite(o.y) || !std::isfinite(o.z)) return too_large(j);
    }
    if (!anim_.scales_uniformly()) place_in_scene();
    samples_.resize(count);
    moves_.assign(count, false);
    for (size_t j = 0; j < count; ++j) {
      if (cancel_.requested.load()) return BackendError::other(kExportCancelled);
      report(0.2 + 0.7 * static_cast<double>(j) / static_cast<double>(count),
             "Converting joint " + std::to_string(j + 1) + " of " + std::to_string(count));
      MOVELTA_TRY(convert_joint(j));
    }
    report(0.9, "Writing the BVH file");

    std::string out;
    out += "HIERARCHY\n";
    for (size_t j = 0; j < count; ++j) {
      if (joints_[j].parent < 0) write_joint(out, static_cast<int>(j), 0);
    }
    write_motion(out);
    return out;
  }

 private:
  // What the frames are worked out from: each joint's rest rotation in the
  // scene and its OFFSET.
  void prepare() {
    const size_t count = joints_.size();
    const std::vector<Affine> rest = anim_.rest_world();
    // The rotation that takes each joint from rest to a frame, in the
    // scene's axes: the BVH's joints are at rest with no rotation.
    rest_rotation_.resize(count);
    offsets_.resize(count);
    for (size_t j = 0; j < count; ++j) {
      rest_rotation_[j] = rotation_of(rest[j].linear);
      const int p = joints_[j].parent;
      if (p >= 0) offsets_[j] = (rest[j].translation - rest[static_cast<size_t>(p)].translation) * kCentimetresPerMetre;
    }
    if (anim_.scales_uniformly()) prepare_from_parent_joints(rest);
  }

  // With uniform scales a joint's rotation relative to its parent's is
  // parent_rest · from_parent · rest⁻¹ and its position parent_rest applied
  // to from_parent's translation times the parent's scale: no transform in
  // the scene needs composing, and no scale taking out, frame by frame.
  void prepare_from_parent_joints(const std::vector<Affine>& rest) {
    const size_t count = joints_.size();
    rest_quat_.resize(count);
    parent_rest_quat_.assign(count, Quat{});
    parent_scale_.assign(count, kCentimetresPerMetre);
    for (size_t j = 0; j < count; ++j) rest_quat_[j] = quat_from_rotation(rest_rotation_[j]);
    for (size_t j = 0; j < count; ++j) {
      const int p = joints_[j].parent;
      if (p < 0) continue;
      parent_rest_quat_[j] = rest_quat_[static_cast<size_t>(p)];
      const Vec3 x_axis{rest[static_cast<size_t>(p)].linear.m[0][0], rest[static_cast<size_t>(p)].linear.m[1][0],
                        rest[static_cast<size_t>(p)].linear.m[2][0]};
      parent_scale_[j] = length(x_axis) * kCentimetresPerMetre;
    }
  }

  // With scales that are not uniform, every joint's motion in every frame
  // from the joints' places in the scene (right whatever the scales above
  // them): a joint's needs its parent's, so they are worked out frame by
  // frame, before the joints are converted one by one.
  void place_in_scene() {
    const size_t count = joints_.size();
    const int frames = anim_.frame_count();
    placed_.resize(count * static_cast<size_t>(frames));
    std::vector<Mat3> turn(count);
    for (int f = 0; f < frames; ++f) {
      const std::vector<Affine> world = anim_.world(f);
      for (size_t j = 0; j < count; ++j) {
        turn[j] = rotation_of(world[j].linear) * transposed(rest_rotation_[j]);
        Motion& m = placed_[j * static_cast<size_t>(frames) + static_cast<size_t>(f)];
        const int p = joints_[j].parent;
        if (p < 0) {
          m = {world[j].translation * kCentimetresPerMetre, turn[j]};
          continue;
        }
        const Mat3 parent_inverse = transposed(turn[static_cast<size_t>(p)]);
        m = {parent_inverse * ((world[j].translation - world[static_cast<size_t>(p)].translation) * kCentimetresPerMetre),
             parent_inverse * turn[j]};
      }
    }
  }

  // Joint j's motion in frame f.
  Motion motion(size_t j, int f) const {
    if (!placed_.empty()) return placed_[j * static_cast<size_t>(anim_.frame_count()) + static_cast<size_t>(f)];
    const Transform t = anim_.from_parent_joint(f, static_cast<int>(j));
    return {rotated(parent_rest_quat_[j], t.translation) * parent_scale_[j],
            rotation_matrix(parent_rest_quat_[j] * t.rotation * conjugate(rest_quat_[j]))};
  }

  // Joint j's values in every frame, its angles each the solution nearest
  // the frame before's, and whether its offset from its parent strays from
  // its OFFSET; an error when a value is beyond what a number holds.
  Status convert_joint(size_t j) {
    const int frames = anim_.frame_count();
    std::vector<Sample>& samples = samples_[j];
    samples.resize(static_cast<size_t>(frames));
    Euler previous;
    for (int f = 0; f < frames; ++f) {
      const Motion m = motion(j, f);
      previous = euler_zxy(m.rotation, previous);
      const double values[] = {m.position.x, m.position.y, m.position.z, previous.z, previous.x, previous.y};
      if (!std::all_of(std::begin(values), std::end(values), [](double v) { return std::isfinite(v); })) {
        return too_large(j);
      }
      samples[static_cast<size_t>(f)] = {m.position, previous};
      const Vec3 d = m.position - offsets_[j];
      if (joints_[j].parent >= 0 && d.x * d.x + d.y * d.y + d.z * d.z > kOffsetTolerance * kOffsetTolerance) {
        moves_[j] = true;
      }
    }
    return Status::success();
  }

  void write_joint(std::string& out, int j, int depth) {
    const size_t i = static_cast<size_t>(j);
    const std::string indent(static_cast<size_t>(depth), '\t');
    const bool root = joints_[i].parent < 0;
    out += indent + (root ? "ROOT " : "JOINT ") + names_[i] + "\n" + indent + "{\n";
    out += indent + "\tOFFSET ";
    append_vec(out, offsets_[i]);
    out += "\n" + indent + (has_positions(i) ? "\tCHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n"
                                             : "\tCHANNELS 3 Zrotation Xrotation Yrotation\n");
    order_.push_back(j);
    if (children_[i].empty()) {
      // Carries the leaf's bone on by half its length, so it has a length.
      const Vec3 tip = length(offsets_[i]) > 0 ? offsets_[i] * 0.5 : Vec3{0, 10, 0};
      out += indent + "\tEnd Site\n" + indent + "\t{\n" + indent + "\t\tOFFSET ";
      append_vec(out, tip);
      out += "\n" + indent + "\t}\n";
    }
    for (int c : children_[i]) write_joint(out, c, depth + 1);
    out += indent + "}\n";
  }

  bool has_positions(size_t j) const { return joints_[j].parent < 0 || moves_[j]; }

  // One line per frame: each joint's values in the order of the hierarchy.
  void write_motion(std::string& out) const {
    const int frames = anim_.frame_count();
    out += "MOTION\nFrames: " + std::to_string(frames) + "\nFrame Time: ";
    char buf[32];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, 1 / anim_.frame_rate(), std::chars_format::general, 9).ptr);
    out += '\n';
    for (int f = 0; f < frames; ++f) {
      const char* separator = "";
      for (int joint : order_) {
        const size_t j = static_cast<size_t>(joint);
        const Sample& s = samples_[j][static_cast<size_t>(f)];
        if (has_positions(j)) {
          out += separator;
          append_vec(out, s.position);
          separator = " ";
        }
        out += separator;
        append_vec(out, Vec3{s.rotation.z, s.rotation.x, s.rotation.y} * kDegreesPerRadian);
        separator = " ";
      }
      out += '\n';
    }
  }

  BackendError too_large(size_t j) const {
    return BackendError::other("the model's motion reaches values too large for a BVH file (joint " + names_[j] + ")");
  }

  void report(double fraction, std::string message) const {
    if (progress_) progress_({fraction, std::move(message)});
  }

  const SkeletonAnimation& anim_;
  const std::vector<SkeletonJoint>& joints_;
  const ExportProgressFn& progress_;
  const ExportCancel& cancel_;
  std::vector<std::vector<int>> children_;
  std::vector<std::string> names_;
  std::vector<Vec3> offsets_;        // centimetres; the root's is zero
  std::vector<Mat3> rest_rotation_;  // each joint's rotation in the scene at rest
  // For motion() with uniform scales: each joint's rest rotation, its
  // parent's (none for the root), and its parent's scale in the scene in
  // centimetres.
  std::vector<Quat> rest_quat_, parent_rest_quat_;
  std::vector<double> parent_scale_;
  std::vector<Motion> placed_;                // with scales that are not uniform: joint-major, every frame's motion
  std::vector<std::vector<Sample>> samples_;  // each joint's, frame by frame
  std::vector<bool> moves_;                   // joints whose offset changes: they get position channels
  std::vector<int> order_;  // joints in the order of the hierarchy, the order of a frame's values
};

}  // namespace

Result<std::string> bvh_text(const SkeletonAnimation& animation, const ExportProgressFn& progress,
                             const ExportCancel& cancel) {
  return BvhWriter(animation, progress, cancel).write();
}

Result<std::string> bvh_from_glb(const fs::path& glb, const ExportProgressFn& progress, const ExportCancel& cancel) {
  if (progress) progress({0.0, "Reading the model"});
  auto animation = read_skeleton_animation(glb);
  if (!animation) return std::move(animation).error();
  if (cancel.requested.load()) return BackendError::other(kExportCancelled);
  return bvh_text(*animation, progress, cancel);
}

Status write_bvh(const fs::path& glb, const fs::path& out, const ExportProgressFn& progress,
                 const ExportCancel& cancel) {
  auto text = bvh_from_glb(glb, progress, cancel);
  if (!text) return std::move(text).error();
  if (cancel.requested.load()) return BackendError::other(kExportCancelled);
  if (auto written = write_file_atomic(out, *text); !written) {
    return BackendError::other("cannot write " + out.string() + ": " + written.error().to_string());
  }
  if (progress) progress({1.0, "BVH file written"});
  return Status::success();
}

Status write_bvh(const fs::path& glb, const fs::path& out) {
  const ExportCancel never;
  return write_bvh(glb, out, nullptr, never);
}

}  // namespace movelta
