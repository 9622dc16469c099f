#include "backend/export/bvh.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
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
// Frames converted between two looks at the cancel flag.
constexpr int kFramesPerCheck = 64;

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
  // Within half a turn already, as a joint's angle from frame to frame
  // nearly always is: no division and no call to round.
  if (std::abs(reference - angle) < std::numbers::pi) return angle;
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
  const Euler first = near(a);
  // The other solution is half a turn away in z and in y: when the first is
  // within a radian of the previous angles, the other is over two radians
  // away in each of those and cannot be nearer.
  if (distance(first) < 1) return first;
  const Euler second = near({a.z + std::numbers::pi, std::numbers::pi - a.x, a.y + std::numbers::pi});
  return distance(first) <= distance(second) ? first : second;
}

// Numbers with four decimals, formatted as integers: far faster than
// formatting doubles, exact to 1 µm for positions in centimetres and to
// 0.0001° for angles.
char* put_number(char* p, double v) {
  // Rounds to the nearest integer, ties to even as nearbyint does, by
  // pushing the fraction out of a double's 52 bits: the build's baseline
  // x86-64 has no rounding instruction, and the call to nearbyint cost more
  // than the rest of the formatting. Exact below 2^51.
  constexpr double kRoundingShift = 0x1.8p52;
  const double unrounded = v * 1e4;
  const double scaled = std::abs(unrounded) < 0x1p51 ? (unrounded + kRoundingShift) - kRoundingShift : unrounded;
  if (std::abs(scaled) >= 1e15) return std::to_chars(p, p + 32, v, std::chars_format::general, 12).ptr;
  long long n = static_cast<long long>(scaled);
  if (n < 0) {
    *p++ = '-';
    n = -n;
  }
  p = std::to_chars(p, p + 20, n / 10000).ptr;
  const int frac = static_cast<int>(n % 10000);
  p[0] = '.';
  p[1] = static_cast<char>('0' + frac / 1000);
  p[2] = static_cast<char>('0' + frac / 100 % 10);
  p[3] = static_cast<char>('0' + frac / 10 % 10);
  p[4] = static_cast<char>('0' + frac % 10);
  return p + 5;
}
constexpr size_t kNumberMax = 32;

void append_number(std::string& out, double v) {
  char buf[kNumberMax];
  out.append(buf, put_number(buf, v));
}

void append_vec(std::string& out, Vec3 v) {
  append_number(out, v.x);
  out += ' ';
  append_number(out, v.y);
  out += ' ';
  append_number(out, v.z);
}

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
    MOVELTA_TRY(convert_frames());

    std::string out;
    out += "HIERARCHY\n";
    for (size_t j = 0; j < count; ++j) {
      if (joints_[j].parent < 0) write_joint(out, static_cast<int>(j), 0);
    }
    if (cancel_.requested.load()) return BackendError::other(kExportCancelled);
    write_motion(out);
    return out;
  }

 private:
  // Every frame's samples, and which joints need position channels.
  Status convert_frames() {
    const size_t count = joints_.size();
    const int frames = anim_.frame_count();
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

    samples_.resize(static_cast<size_t>(frames) * count);
    moves_.assign(count, false);
    local_.resize(count);
    position_.resize(count);
    unchanged_.assign(count, false);
    std::vector<Euler> previous(count);
    for (int f = 0; f < frames; ++f) {
      if (f % kFramesPerCheck == 0) {
        if (cancel_.requested.load()) return BackendError::other(kExportCancelled);
        report(0.2 + 0.7 * f / frames, "Converting frame " + std::to_string(f + 1) + " of " + std::to_string(frames));
      }
      if (anim_.scales_uniformly()) {
        pose_from_parent_joints(f);
      } else {
        pose_from_world(f);
      }
      Sample* row = samples_.data() + static_cast<size_t>(f) * count;
      for (size_t j = 0; j < count; ++j) {
        if (unchanged_[j]) {
          row[j] = row[j - count];
          continue;
        }
        if (joints_[j].parent >= 0 && length(position_[j] - offsets_[j]) > kOffsetTolerance) moves_[j] = true;
        previous[j] = euler_zxy(local_[j], previous[j]);
        row[j] = {position_[j], previous[j]};
      }
    }
    report(0.9, "Writing the BVH file");
    return Status::success();
  }

  // Each joint's rotation relative to its parent's and its position from
  // it (in the scene for the root) at frame `f`, from the joints' places in
  // the scene: right whatever the scales above them.
  void pose_from_world(int f) {
    anim_.world(f, world_);
    turn_.resize(joints_.size());
    for (size_t j = 0; j < joints_.size(); ++j) {
      turn_[j] = rotation_of(world_[j].linear) * transposed(rest_rotation_[j]);
      const int p = joints_[j].parent;
      local_[j] = turn_[j];
      position_[j] = world_[j].translation * kCentimetresPerMetre;
      if (p >= 0) {
        const Mat3 parent_inverse = transposed(turn_[static_cast<size_t>(p)]);
        local_[j] = parent_inverse * turn_[j];
        position_[j] = parent_inverse * ((world_[j].translation - world_[static_cast<size_t>(p)].translation) *
                                         kCentimetresPerMetre);
      }
    }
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

  // A joint that no channel moves (or whose key holds) is where it was in
  // the frame before, to the bit: its values are copied, not worked out again.
  void pose_from_parent_joints(int f) {
    from_parent_.resize(joints_.size());
    for (size_t j = 0; j < joints_.size(); ++j) {
      const Transform t = anim_.from_parent_joint(f, static_cast<int>(j));
      unchanged_[j] = f > 0 && std::memcmp(&t, &from_parent_[j], sizeof t) == 0;
      if (unchanged_[j]) continue;
      from_parent_[j] = t;
      local_[j] = rotation_matrix(parent_rest_quat_[j] * t.rotation * conjugate(rest_quat_[j]));
      position_[j] = rotated(parent_rest_quat_[j], t.translation) * parent_scale_[j];
    }
  }

  void write_joint(std::string& out, int j, int depth) {
    const size_t i = static_cast<size_t>(j);
    const std::string indent(static_cast<size_t>(depth), '\t');
    const bool root = joints_[i].parent < 0;
    const bool positions = root || moves_[i];
    out += indent + (root ? "ROOT " : "JOINT ") + names_[i] + "\n" + indent + "{\n";
    out += indent + "\tOFFSET ";
    append_vec(out, offsets_[i]);
    out += "\n" + indent + (positions ? "\tCHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n"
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

  void write_motion(std::string& out) {
    const size_t count = joints_.size();
    const int frames = anim_.frame_count();
    out += "MOTION\nFrames: " + std::to_string(frames) + "\nFrame Time: ";
    char buf[kNumberMax];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, 1 / anim_.frame_rate(), std::chars_format::general, 9).ptr);
    out += '\n';

    size_t values = 0;
    for (size_t j = 0; j < count; ++j) values += (joints_[j].parent < 0 || moves_[j]) ? 6 : 3;
    const size_t line_max = values * (kNumberMax + 1) + 1;
    size_t used = out.size();
    for (int f = 0; f < frames; ++f) {
      out.resize(used + line_max);
      char* p = out.data() + used;
      const Sample* row = samples_.data() + static_cast<size_t>(f) * count;
      for (int j : order_) {
        const Sample& s = row[j];
        if (joints_[static_cast<size_t>(j)].parent < 0 || moves_[static_cast<size_t>(j)]) {
          p = put_number(p, s.position.x);
          *p++ = ' ';
          p = put_number(p, s.position.y);
          *p++ = ' ';
          p = put_number(p, s.position.z);
          *p++ = ' ';
        }
        p = put_number(p, s.rotation.z * kDegreesPerRadian);
        *p++ = ' ';
        p = put_number(p, s.rotation.x * kDegreesPerRadian);
        *p++ = ' ';
        p = put_number(p, s.rotation.y * kDegreesPerRadian);
        *p++ = ' ';
      }
      p[-1] = '\n';
      used = static_cast<size_t>(p - out.data());
    }
    out.resize(used);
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
  std::vector<Vec3> offsets_;      // centimetres; the root's is zero
  std::vector<Mat3> rest_rotation_;  // each joint's rotation in the scene at rest
  // For pose_from_parent_joints: each joint's rest rotation, its parent's
  // (none for the root), and its parent's scale in the scene in centimetres.
  std::vector<Quat> rest_quat_, parent_rest_quat_;
  std::vector<double> parent_scale_;
  // One frame's pose: each joint's rotation relative to its parent's and
  // its position (centimetres), and for pose_from_world the joints in the
  // scene and their rotations from rest.
  std::vector<Mat3> local_;
  std::vector<Vec3> position_;
  std::vector<Transform> from_parent_;  // for pose_from_parent_joints: the frame before's
  std::vector<bool> unchanged_;          // joints whose pose is the frame before's
  std::vector<Affine> world_;
  std::vector<Mat3> turn_;
  std::vector<bool> moves_;        // joints whose offset changes: they get position channels
  std::vector<Sample> samples_;    // frame-major
  std::vector<int> order_;         // joints in the order of the hierarchy, the order of a frame's values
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
