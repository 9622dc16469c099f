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
// Frames are converted and written in chunks of this many, shared with the
// helper thread; the cancel flag is looked at before each.
constexpr int kFramesPerChunk = 32;
// How long the helper thread stays awake for the frames while the model is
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

// Angles with R = Rz(z)·Rx(x)·Ry(y), the solution nearest `previous`.
Euler euler_zxy(const Mat3& r, const Euler& previous) {
  const auto& m = r.m;
  const double sx = std::clamp(m[2][1], -1.0, 1.0);
  Euler a;
  a.x = arc_sine(sx);
  if (std::abs(sx) < 1 - 1e-12) {
    a.z = arc_tangent(-m[0][1], m[1][1]);
    a.y = arc_tangent(-m[2][0], m[2][2]);
  } else {
    // Gimbal lock: only z + y (or z - y) is defined; keep z where it was.
    a.z = previous.z;
    const double sum = arc_tangent(m[1][0], m[0][0]);
    a.y = sx > 0 ? sum - a.z : a.z - sum;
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
    MOVELTA_TRY(convert_frames());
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
  // What converting a run of frames keeps from one frame to the next.
  struct FramePose {
    std::vector<Euler> previous;  // each joint's angles in the frame before
    std::vector<char> moves;      // joints whose offset from their parent strayed from their OFFSET
    std::vector<Affine> world;    // for frames converted from the joints' places in the scene
    std::vector<Mat3> turn;
  };

  int chunks() const { return (anim_.frame_count() + kFramesPerChunk - 1) / kFramesPerChunk; }
  int chunk_end(int begin) const { return std::min(anim_.frame_count(), begin + kFramesPerChunk); }

  // Every frame's samples, and which joints need position channels. Each
  // chunk of frames is converted with its angles starting from no turn,
  // then carried on from the chunk before's.
  Status convert_frames() {
    const int frames = anim_.frame_count();
    std::vector<std::vector<char>> chunk_moves(static_cast<size_t>(chunks()));
    // Progress is told on the calling thread only, at the chunks it takes.
    const std::thread::id caller = std::this_thread::get_id();
    auto converting = [&](int frame) {
      report(0.2 + 0.7 * frame / frames, "Converting frame " + std::to_string(frame + 1) + " of " + std::to_string(frames));
    };
    converting(0);
    share_steps(chunks(), [&](int c) {
      if (cancel_.requested.load()) return;
      const int begin = c * kFramesPerChunk;
      if (begin > 0 && std::this_thread::get_id() == caller) converting(begin);
      chunk_moves[static_cast<size_t>(c)] = convert_range(begin, chunk_end(begin));
    });
    if (cancel_.requested.load()) return BackendError::other(kExportCancelled);
    moves_.assign(joints_.size(), false);
    for (const auto& moves : chunk_moves) {
      for (size_t j = 0; j < joints_.size(); ++j) moves_[j] = moves_[j] || moves[j];
    }
    for (int begin = kFramesPerChunk; begin < frames; begin += kFramesPerChunk) carry_on(begin, chunk_end(begin));
    return Status::success();
  }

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
    samples_.resize(static_cast<size_t>(anim_.frame_count()) * count);
  }

  // The samples of frames [begin, end), each joint's angles continuous with
  // the frame before from `begin` on, where they start from no turn; and the
  // joints whose offset from their parent strayed from their OFFSET.
  std::vector<char> convert_range(int begin, int end) {
    FramePose pose;
    pose.previous.assign(joints_.size(), Euler{});
    pose.moves.assign(joints_.size(), 0);
    for (int f = begin; f < end; ++f) {
      Sample* row = samples_.data() + static_cast<size_t>(f) * joints_.size();
      if (anim_.scales_uniformly()) {
        convert_from_parent_joints(f, f > begin ? row - joints_.size() : nullptr, row, pose);
      } else {
        convert_from_world(f, row, pose);
      }
    }
    return std::move(pose.moves);
  }

  // One joint's sample from its rotation relative to its parent's and its
  // position from it (in the scene for the root).
  void place(size_t j, Vec3 position, const Mat3& local, FramePose& pose, Sample& out) const {
    if (joints_[j].parent >= 0 && !pose.moves[j]) {
      const Vec3 d = position - offsets_[j];
      pose.moves[j] = d.x * d.x + d.y * d.y + d.z * d.z > kOffsetTolerance * kOffsetTolerance;
    }
    pose.previous[j] = euler_zxy(local, pose.previous[j]);
    out = {position, pose.previous[j]};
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
    for (size_t j = 0; j < count; ++j) {
      const int joint = static_cast<int>(j);
      if (anim_.keeps_place_from_parent(joint)) {
        fixed_position_[j] = rotated(parent_rest_quat_[j], anim_.rest_local(joint).translation) * parent_scale_[j];
      }
      const Quat none{};
      const auto is_none = [&](const Quat& q) { return q.x == none.x && q.y == none.y && q.z == none.z && q.w == none.w; };
      turned_at_rest_[j] = !is_none(parent_rest_quat_[j]) || !is_none(rest_quat_[j]);
    }
  }

  // A joint that no channel moves has the values it had in the frame
  // before, to the bit: they are copied, not worked out again.
  void convert_from_parent_joints(int f, const Sample* before, Sample* row, FramePose& pose) const {
    for (size_t j = 0; j < joints_.size(); ++j) {
      if (before && still_[j]) {
        row[j] = before[j];
        continue;
      }
      const Transform t = anim_.from_parent_joint(f, static_cast<int>(j));
      const Vec3 position = fixed_position_[j] ? *fixed_position_[j]
                                               : rotated(parent_rest_quat_[j], t.translation) * parent_scale_[j];
      const Quat turn = turned_at_rest_[j] ? parent_rest_quat_[j] * t.rotation * conjugate(rest_quat_[j]) : t.rotation;
      place(j, position, rotation_matrix(turn), pose, row[j]);
    }
  }

  // From the joints' places in the scene at frame `f`: right whatever the
  // scales above them.
  void convert_from_world(int f, Sample* row, FramePose& pose) const {
    const size_t count = joints_.size();
    anim_.world(f, pose.world);
    pose.turn.resize(count);
    for (size_t j = 0; j < count; ++j) {
      pose.turn[j] = rotation_of(pose.world[j].linear) * transposed(rest_rotation_[j]);
      const int p = joints_[j].parent;
      if (p < 0) {
        place(j, pose.world[j].translation * kCentimetresPerMetre, pose.turn[j], pose, row[j]);
        continue;
      }
      const Mat3 parent_inverse = transposed(pose.turn[static_cast<size_t>(p)]);
      place(j,
            parent_inverse *
                ((pose.world[j].translation - pose.world[static_cast<size_t>(p)].translation) * kCentimetresPerMetre),
            parent_inverse * pose.turn[j], pose, row[j]);
    }
  }

  // Carries the angles of frames [begin, end), which started from no turn,
  // on from the frame before's: each frame's become the solution nearest
  // the frame before's, as if all had been converted in one run. A joint
  // whose angles come out as they were is done, since from there on they
  // followed each other as they do in one run.
  void carry_on(int begin, int end) {
    const size_t count = joints_.size();
    std::vector<char> done(still_);  // values that are the same in every frame started the same
    size_t left = static_cast<size_t>(std::count(done.begin(), done.end(), 0));
    for (int f = begin; f < end && left > 0; ++f) {
      Sample* row = samples_.data() + static_cast<size_t>(f) * count;
      const Sample* before = row - count;
      for (size_t j = 0; j < count; ++j) {
        if (done[j]) continue;
        const Euler carried = nearest_solution(row[j].rotation, before[j].rotation);
        if (carried.z == row[j].rotation.z && carried.x == row[j].rotation.x && carried.y == row[j].rotation.y) {
          done[j] = 1;
          --left;
        }
        row[j].rotation = carried;
      }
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

  // The lines of frames [begin, end), appended to `out`.
  void write_frames(int begin, int end, std::string& out) const {
    const size_t count = joints_.size();
    size_t values = 0;
    for (size_t j = 0; j < count; ++j) values += has_positions(j) ? 6 : 3;
    // Each line is put together in `line`, whose size bounds the longest
    // one, and appended: resizing the text itself by that bound for every
    // line cleared four times the memory the text takes.
    std::string line(values * (kNumberMax + 1) + 1, '\0');
    constexpr size_t kTypicalChars = 10;  // "-123.4567 "
    out.reserve(out.size() + static_cast<size_t>(end - begin) * values * kTypicalChars);
    for (int f = begin; f < end; ++f) {
      char* p = line.data();
      const Sample* row = samples_.data() + static_cast<size_t>(f) * count;
      for (int joint : order_) {
        const size_t j = static_cast<size_t>(joint);
        if (still_[j]) {
          p = std::copy(still_text_[j].begin(), still_text_[j].end(), p);
        } else {
          p = put_sample(p, j, row[j]);
        }
      }
      p[-1] = '\n';
      out.append(line.data(), p);
    }
  }

  void write_motion(std::string& out) {
    out += "MOTION\nFrames: " + std::to_string(anim_.frame_count()) + "\nFrame Time: ";
    char buf[kNumberMax];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, 1 / anim_.frame_rate(), std::chars_format::general, 9).ptr);
    out += '\n';

    // The values of joints that keep them through the clip, written once.
    still_text_.assign(joints_.size(), {});
    for (size_t j = 0; j < joints_.size(); ++j) {
      if (!still_[j]) continue;
      char text[6 * (kNumberMax + 1)];
      still_text_[j].assign(text, put_sample(text, j, samples_[j]));
    }
    std::vector<std::string> lines(static_cast<size_t>(chunks()));
    share_steps(chunks(), [&](int c) {
      const int begin = c * kFramesPerChunk;
      write_frames(begin, chunk_end(begin), lines[static_cast<size_t>(c)]);
    });
    size_t size = out.size();
    for (const auto& text : lines) size += text.size();
    out.reserve(size);
    for (const auto& text : lines) out += text;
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
  // For convert_from_parent_joints: each joint's rest rotation, its
  // parent's (none for the root), and its parent's scale in the scene in
  // centimetres.
  std::vector<Quat> rest_quat_, parent_rest_quat_;
  std::vector<double> parent_scale_;
  std::vector<std::optional<Vec3>> fixed_position_;  // of joints that keep their place from their parent
  std::vector<char> turned_at_rest_;  // joints whose own or parent's rest rotation is not none
  std::vector<char> still_;        // joints whose values are the same in every frame
  std::vector<std::string> still_text_;  // and those values as written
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
  // The frames are converted on two threads once the model is read: the
  // helper thread wakes up meanwhile.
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
