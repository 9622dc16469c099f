#include "backend/export/bvh.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/core/files.h"
#include "backend/core/helper_thread.h"

namespace movelta {

namespace {

constexpr double kCentimetresPerMetre = 100;
constexpr double kDegreesPerRadian = 180 / std::numbers::pi;
// A joint whose offset from its parent strays further than this from its
// OFFSET in some frame gets position channels (centimetres: 0.01 mm).
constexpr double kOffsetTolerance = 1e-3;
// Frames placed in the scene (with scales that are not uniform) in chunks
// of this many, shared with the helper thread.
constexpr int kFramesPerChunk = 32;
// How long the helper thread stays awake for the joints while the model is
// read: longer than reading a body's GLB takes.
constexpr auto kHelperWakeAhead = std::chrono::milliseconds(3);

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

// Of the angles that give the same rotation as `a` (a's own and, half a
// turn away in z and y, (z + π, π − x, y + π), each up to whole turns), the
// ones nearest `previous`, so that a joint's angles change smoothly.
Euler nearest_solution(const Euler& a, const Euler& previous) {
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

// Angles with R = Rz(z)·Rx(x)·Ry(y), as asin and atan2 give them: one
// solution of the two, before it is made to follow on from the frame before.
struct RawAngles {
  Euler angles;
  // At gimbal lock (x at ±90°) only z + y (or z − y) is defined: `lock` is
  // the sign of x, and `sum` that angle.
  int lock = 0;
  double sum = 0;
};

RawAngles zxy_angles(const Mat3& r) {
  const auto& m = r.m;
  const double sx = std::clamp(m[2][1], -1.0, 1.0);
  RawAngles a;
  a.angles.x = arc_sine(sx);
  if (std::abs(sx) < 1 - 1e-12) {
    a.angles.z = arc_tangent(-m[0][1], m[1][1]);
    a.angles.y = arc_tangent(-m[2][0], m[2][2]);
  } else {
    a.lock = sx > 0 ? 1 : -1;
    a.sum = arc_tangent(m[1][0], m[0][0]);
  }
  return a;
}

// The angles nearest `previous`; at gimbal lock z stays where it was.
Euler follow_on(const RawAngles& raw, const Euler& previous) {
  Euler a = raw.angles;
  if (raw.lock != 0) {
    a.z = previous.z;
    a.y = raw.lock > 0 ? raw.sum - a.z : a.z - raw.sum;
  }
  return nearest_solution(a, previous);
}

// "00" to "99", for writing two digits at a time.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[static_cast<size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    pairs[static_cast<size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Numbers with four decimals, formatted as integers: far faster than
// formatting doubles, exact to 1 µm for positions in centimetres and to
// 0.0001° for angles. It may write past the number's end, but never beyond
// kNumberMax bytes from `p`.
char* put_number(char* p, double v) {
  // Rounds to the nearest integer, ties to even as nearbyint does, by
  // pushing the fraction out of a double's 52 bits: the build's baseline
  // x86-64 has no rounding instruction, and the call to nearbyint cost more
  // than the rest of the formatting. Exact below 2^51.
  constexpr double kRoundingShift = 0x1.8p52;
  const double unrounded = v * 1e4;
  const double scaled = std::abs(unrounded) < 0x1p51 ? (unrounded + kRoundingShift) - kRoundingShift : unrounded;
  if (std::abs(scaled) >= 1e15) return std::to_chars(p, p + 32, v, std::chars_format::general, 12).ptr;
  const long long n = static_cast<long long>(scaled);
  *p = '-';
  p += n < 0;
  const unsigned long long magnitude = static_cast<unsigned long long>(n < 0 ? -n : n);
  const unsigned long long whole = magnitude / 10000;
  const unsigned decimals = static_cast<unsigned>(magnitude % 10000);
  // The digits are put together in a register and stored whole, the whole
  // part's leading zeros shifted out: no branch on the number's length,
  // which varies from value to value as no predictor can follow, and no
  // reading back of bytes just written one pair at a time.
  static_assert(std::endian::native == std::endian::little, "the digits are laid out first in the lowest byte");
  auto pair = [](unsigned i) {
    uint16_t digits;
    std::memcpy(&digits, &kDigitPairs[2 * i], 2);
    return uint64_t{digits};
  };
  if (whole < 10000) {
    const unsigned w = static_cast<unsigned>(whole);
    const unsigned zeros = static_cast<unsigned>(w < 10) + (w < 100) + (w < 1000);
    const uint64_t digits = (pair(w / 100) | pair(w % 100) << 16) >> (8 * zeros);
    std::memcpy(p, &digits, 4);
    p += 4 - zeros;
  } else {
    p = std::to_chars(p, p + 20, whole).ptr;
  }
  const uint64_t fraction = uint64_t{'.'} | pair(decimals / 100) << 8 | pair(decimals % 100) << 24;
  std::memcpy(p, &fraction, 8);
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

// A joint in one frame relative to its parent: where it is (centimetres, in
// the scene for the root) and its rotation.
struct Motion {
  Vec3 position;
  Mat3 rotation;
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
    if (!anim_.scales_uniformly()) MOVELTA_TRY(place_in_scene());
    MOVELTA_TRY(convert_joints());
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
  int chunks() const { return (anim_.frame_count() + kFramesPerChunk - 1) / kFramesPerChunk; }
  int chunk_end(int begin) const { return std::min(anim_.frame_count(), begin + kFramesPerChunk); }

  // What the frames are worked out from: each joint's rest rotation in the
  // scene and its OFFSET, and which joints keep their values.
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
    still_.assign(count, false);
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
      still_[j] = !anim_.moves_from_parent(static_cast<int>(j));
      const int p = joints_[j].parent;
      if (p < 0) continue;
      parent_rest_quat_[j] = rest_quat_[static_cast<size_t>(p)];
      const Vec3 x_axis{rest[static_cast<size_t>(p)].linear.m[0][0], rest[static_cast<size_t>(p)].linear.m[1][0],
                        rest[static_cast<size_t>(p)].linear.m[2][0]};
      parent_scale_[j] = length(x_axis) * kCentimetresPerMetre;
    }
    // What is the same in every frame is worked out once: the position of a
    // joint that keeps its place, and the turns by rest rotations that are
    // none (a body at rest with no joint turned, as SMPL's).
    fixed_position_.assign(count, std::nullopt);
    turned_at_rest_.assign(count, 0);
    const auto is_none = [](const Quat& q) { return q.x == 0 && q.y == 0 && q.z == 0 && q.w == 1; };
    for (size_t j = 0; j < count; ++j) {
      const int joint = static_cast<int>(j);
      if (anim_.keeps_place_from_parent(joint)) {
        fixed_position_[j] = rotated(parent_rest_quat_[j], anim_.rest_local(joint).translation) * parent_scale_[j];
      }
      turned_at_rest_[j] = !is_none(parent_rest_quat_[j]) || !is_none(rest_quat_[j]);
    }
  }

  // With scales that are not uniform, every joint's motion in every frame
  // from the joints' places in the scene (right whatever the scales above
  // them), in chunks of frames shared with the helper thread.
  Status place_in_scene() {
    const size_t count = joints_.size();
    const int frames = anim_.frame_count();
    placed_.resize(count * static_cast<size_t>(frames));
    share_steps(chunks(), [&](int c) {
      if (cancel_.requested.load()) return;
      std::vector<Affine> world;
      std::vector<Mat3> turn(count);
      const int begin = c * kFramesPerChunk;
      for (int f = begin; f < chunk_end(begin); ++f) {
        anim_.world(f, world);
        for (size_t j = 0; j < count; ++j) {
          turn[j] = rotation_of(world[j].linear) * transposed(rest_rotation_[j]);
          Motion& m = placed_[j * static_cast<size_t>(frames) + static_cast<size_t>(f)];
          const int p = joints_[j].parent;
          if (p < 0) {
            m = {world[j].translation * kCentimetresPerMetre, turn[j]};
            continue;
          }
          const Mat3 parent_inverse = transposed(turn[static_cast<size_t>(p)]);
          m = {parent_inverse *
                   ((world[j].translation - world[static_cast<size_t>(p)].translation) * kCentimetresPerMetre),
               parent_inverse * turn[j]};
        }
      }
    });
    if (cancel_.requested.load()) return BackendError::other(kExportCancelled);
    return Status::success();
  }

  // A joint's motion from its transform relative to its parent joint's
  // node, with uniform scales.
  Motion motion(size_t j, const Transform& t) const {
    const Vec3 position = fixed_position_[j] ? *fixed_position_[j]
                                             : rotated(parent_rest_quat_[j], t.translation) * parent_scale_[j];
    const Quat turn = turned_at_rest_[j] ? parent_rest_quat_[j] * t.rotation * conjugate(rest_quat_[j]) : t.rotation;
    return {position, rotation_matrix(turn)};
  }

  // Every joint's values in every frame, as text: a step for each joint,
  // shared with the helper thread. A joint's angles follow on from frame
  // to frame, so one thread converts the whole of a joint's motion, and
  // writes it while it is at hand.
  Status convert_joints() {
    const size_t count = joints_.size();
    texts_.resize(count);
    moves_.assign(count, 0);
    overflows_.assign(count, 0);
    // Progress is told on the calling thread only: before the steps, and
    // at the joints it takes.
    const std::thread::id caller = std::this_thread::get_id();
    auto converting = [&](int j) {
      report(0.2 + 0.7 * j / static_cast<double>(count),
             "Converting joint " + std::to_string(j + 1) + " of " + std::to_string(count));
    };
    converting(0);
    share_steps(static_cast<int>(count), [&](int j) {
      if (cancel_.requested.load()) return;
      if (j > 0 && std::this_thread::get_id() == caller) converting(j);
      convert_joint(static_cast<size_t>(j));
    });
    if (cancel_.requested.load()) return BackendError::other(kExportCancelled);
    for (size_t j = 0; j < count; ++j) {
      if (overflows_[j]) return too_large(j);
    }
    return Status::success();
  }

  // Joint j's values in every frame (in its first only when they are the
  // same in every frame), its angles each the solution nearest the frame
  // before's, and whether its offset from its parent strays from its OFFSET.
  void convert_joint(size_t j) {
    const size_t frames = still_[j] ? 1 : static_cast<size_t>(anim_.frame_count());
    // The frames' angles are taken in one loop and made to follow on from
    // each other in the next: each frame's asin and atan2 wait for no other
    // frame's, so the processor works on several frames' at once.
    std::vector<Vec3> positions(frames);
    std::vector<RawAngles> angles(frames);
    if (placed_.empty()) {
      std::vector<Transform> from_parent(frames);
      anim_.from_parent_joint(static_cast<int>(j), static_cast<int>(frames), from_parent.data());
      for (size_t f = 0; f < frames; ++f) {
        const Motion m = motion(j, from_parent[f]);
        positions[f] = m.position;
        angles[f] = zxy_angles(m.rotation);
      }
    } else {
      const Motion* placed = placed_.data() + j * static_cast<size_t>(anim_.frame_count());
      for (size_t f = 0; f < frames; ++f) {
        positions[f] = placed[f].position;
        angles[f] = zxy_angles(placed[f].rotation);
      }
    }
    bool moves = false;
    for (size_t f = 0; f < frames && joints_[j].parent >= 0 && !moves; ++f) {
      const Vec3 d = positions[f] - offsets_[j];
      moves = d.x * d.x + d.y * d.y + d.z * d.z > kOffsetTolerance * kOffsetTolerance;
    }
    moves_[j] = moves;
    JointText& text = texts_[j];
    text.chars = std::make_unique_for_overwrite<char[]>(frames * 6 * (kNumberMax + 1));
    text.ends.resize(frames);
    char* p = text.chars.get();
    Euler previous;
    for (size_t f = 0; f < frames; ++f) {
      previous = follow_on(angles[f], previous);
      const double values[] = {positions[f].x, positions[f].y, positions[f].z, previous.z, previous.x, previous.y};
      if (!std::all_of(std::begin(values), std::end(values), [](double v) { return std::isfinite(v); })) {
        overflows_[j] = 1;
        return;
      }
      p = put_sample(p, j, {positions[f], previous});
      text.ends[f] = static_cast<size_t>(p - text.chars.get());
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

  bool has_positions(size_t j) const { return joints_[j].parent < 0 || moves_[j]; }

  // A joint's values in a frame, each followed by a space.
  char* put_sample(char* p, size_t j, const Sample& s) const {
    if (has_positions(j)) {
      for (double v : {s.position.x, s.position.y, s.position.z}) {
        p = put_number(p, v);
        *p++ = ' ';
      }
    }
    for (double v : {s.rotation.z, s.rotation.x, s.rotation.y}) {
      p = put_number(p, v * kDegreesPerRadian);
      *p++ = ' ';
    }
    return p;
  }

  // Joint j's values in frame f as written, each followed by a space.
  std::string_view values(size_t j, int f) const {
    const JointText& text = texts_[j];
    const size_t k = still_[j] ? 0 : static_cast<size_t>(f);
    const size_t begin = k == 0 ? 0 : text.ends[k - 1];
    return {text.chars.get() + begin, text.ends[k] - begin};
  }

  // The frames' lines, put together from the joints' values in the order
  // of the hierarchy.
  void write_motion(std::string& out) {
    out += "MOTION\nFrames: " + std::to_string(anim_.frame_count()) + "\nFrame Time: ";
    char buf[kNumberMax];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, 1 / anim_.frame_rate(), std::chars_format::general, 9).ptr);
    out += '\n';

    const int frames = anim_.frame_count();
    const size_t start = out.size();
    size_t length = 0;
    for (int f = 0; f < frames; ++f) {
      for (int j : order_) length += values(static_cast<size_t>(j), f).size();
    }
    out.resize(start + length);
    char* p = out.data() + start;
    for (int f = 0; f < frames; ++f) {
      for (int j : order_) {
        const std::string_view v = values(static_cast<size_t>(j), f);
        p = std::copy(v.begin(), v.end(), p);
      }
      p[-1] = '\n';  // for the space after the line's last value
    }
  }

  BackendError too_large(size_t j) const {
    return BackendError::other("the model's motion reaches values too large for a BVH file (joint " + names_[j] + ")");
  }

  void report(double fraction, std::string message) const {
    if (progress_) progress_({fraction, std::move(message)});
  }

  // A joint's values as written: every frame's, one after the other.
  struct JointText {
    std::unique_ptr<char[]> chars;
    std::vector<size_t> ends;  // where each frame's values end
  };

  const SkeletonAnimation& anim_;
  const std::vector<SkeletonJoint>& joints_;
  const ExportProgressFn& progress_;
  const ExportCancel& cancel_;
  std::vector<std::vector<int>> children_;
  std::vector<std::string> names_;
  std::vector<Vec3> offsets_;      // centimetres; the root's is zero
  std::vector<Mat3> rest_rotation_;  // each joint's rotation in the scene at rest
  // For motion() with uniform scales: each joint's rest rotation, its
  // parent's (none for the root), and its parent's scale in the scene in
  // centimetres.
  std::vector<Quat> rest_quat_, parent_rest_quat_;
  std::vector<double> parent_scale_;
  std::vector<std::optional<Vec3>> fixed_position_;  // of joints that keep their place from their parent
  std::vector<char> turned_at_rest_;  // joints whose own or parent's rest rotation is not none
  std::vector<Motion> placed_;     // with scales that are not uniform: joint-major, every frame's motion
  std::vector<char> still_;        // joints whose values are the same in every frame
  std::vector<char> moves_;        // joints whose offset changes: they get position channels
  std::vector<char> overflows_;    // joints with a value that is no finite number in some frame
  std::vector<JointText> texts_;
  std::vector<int> order_;         // joints in the order of the hierarchy, the order of a frame's values
};

}  // namespace

Result<std::string> bvh_text(const SkeletonAnimation& animation, const ExportProgressFn& progress,
                             const ExportCancel& cancel) {
  return BvhWriter(animation, progress, cancel).write();
}

Result<std::string> bvh_from_glb(const fs::path& glb, const ExportProgressFn& progress, const ExportCancel& cancel) {
  if (progress) progress({0.0, "Reading the model"});
  // The joints are converted on two threads once the model is read: the
  // helper thread wakes up meanwhile (50–100 µs on a virtual machine).
  keep_helper_awake(kHelperWakeAhead);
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
