/*
 * Turns BVH text into joints and rows of channel values, then works out where the joints are in a
 * given frame. A token stream split on whitespace feeds a recursive descent through the hierarchy,
 * followed by a flat read of the motion values. Both parsing and posing depend on one order:
 * joints are stored parent first, as the file lists them, and each row holds their channel values
 * in that same order.
 */
#include "tests/support/bvh_reader.h"

#include <cmath>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace movelta::testing {

namespace {

class Tokens {
 public:
  explicit Tokens(const std::string& text) : in_(text) {}
  std::string next() {
    std::string t;
    if (!(in_ >> t)) throw std::runtime_error("BVH ends early");
    return t;
  }
  void expect(const std::string& want) {
    const std::string got = next();
    if (got != want) throw std::runtime_error("BVH: expected " + want + ", found " + got);
  }
  // The whole token must be consumed: std::stod alone would take "1.5abc" as 1.5, whereas here 3
  // characters used out of 6 is an error.
  double number() {
    const std::string t = next();
    size_t used = 0;
    const double v = std::stod(t, &used);
    if (used != t.size()) throw std::runtime_error("BVH: not a number: " + t);
    return v;
  }
  // Skips trailing whitespace first, so a final newline doesn't count as leftover input.
  bool done() {
    in_ >> std::ws;
    return in_.eof();
  }

 private:
  std::istringstream in_;
};

void parse_joint(Tokens& in, Bvh& bvh, int parent) {
  BvhJoint joint;
  joint.name = in.next();
  joint.parent = parent;
  in.expect("{");
  in.expect("OFFSET");
  joint.offset = {in.number(), in.number(), in.number()};
  in.expect("CHANNELS");
  const int n = static_cast<int>(in.number());
  for (int i = 0; i < n; ++i) joint.channels.push_back(in.next());
  // The joint is stored before its children are read, so a parent's index is always lower than its
  // child's. Later changes go through the index, since the recursion can grow the vector and move
  // its elements.
  const int index = static_cast<int>(bvh.joints.size());
  bvh.joints.push_back(joint);
  for (std::string t = in.next(); t != "}"; t = in.next()) {
    if (t == "JOINT") {
      parse_joint(in, bvh, index);
    } else if (t == "End") {
      in.expect("Site");
      in.expect("{");
      in.expect("OFFSET");
      bvh.joints[static_cast<size_t>(index)].end_site = true;
      bvh.joints[static_cast<size_t>(index)].end_offset = {in.number(), in.number(), in.number()};
      in.expect("}");
    } else {
      throw std::runtime_error("BVH: unexpected " + t + " in joint " + joint.name);
    }
  }
}

// Sets just the four entries the rotation changes, relying on a default Mat3 being the identity.
// At 90 degrees about Z, c is 0 and s is 1, which takes +X to +Y.
Mat3 about_axis(char axis, double degrees) {
  const double a = degrees * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
  Mat3 r;
  if (axis == 'X') r.m[1][1] = c, r.m[1][2] = -s, r.m[2][1] = s, r.m[2][2] = c;
  if (axis == 'Y') r.m[0][0] = c, r.m[0][2] = s, r.m[2][0] = -s, r.m[2][2] = c;
  if (axis == 'Z') r.m[0][0] = c, r.m[0][1] = -s, r.m[1][0] = s, r.m[1][1] = c;
  return r;
}

}  // namespace

Bvh parse_bvh(const std::string& text) {
  Tokens in(text);
  Bvh bvh;
  in.expect("HIERARCHY");
  std::string t = in.next();
  while (t == "ROOT") {
    parse_joint(in, bvh, -1);
    t = in.next();
  }
  if (t != "MOTION") throw std::runtime_error("BVH: expected MOTION, found " + t);
  in.expect("Frames:");
  const int frames = static_cast<int>(in.number());
  in.expect("Frame");
  in.expect("Time:");
  bvh.frame_time = in.number();
  // The row width is the sum over all joints; end sites have no channels and add nothing.
  size_t channels = 0;
  for (const auto& j : bvh.joints) channels += j.channels.size();
  for (int f = 0; f < frames; ++f) {
    std::vector<double> row(channels);
    for (double& v : row) v = in.number();
    bvh.frames.push_back(std::move(row));
  }
  if (!in.done()) throw std::runtime_error("BVH: more values than its frames hold");
  return bvh;
}

int Bvh::joint(const std::string& name) const {
  for (size_t i = 0; i < joints.size(); ++i) {
    if (joints[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

std::vector<Vec3> Bvh::world_positions(size_t frame) const {
  const std::vector<double>& row = frames.at(frame);
  std::vector<Mat3> rotation(joints.size());
  std::vector<Vec3> position(joints.size());
  // Runs on across joints, never reset: with 6 channels on the root and 3 on its child, the child
  // starts at value 6.
  size_t at = 0;
  for (size_t j = 0; j < joints.size(); ++j) {
    const BvhJoint& joint = joints[j];
    Vec3 offset = joint.offset;
    Mat3 local;
    for (const std::string& c : joint.channels) {
      const double v = row[at++];
      if (c == "Xposition") offset.x = v;
      else if (c == "Yposition") offset.y = v;
      else if (c == "Zposition") offset.z = v;
      else local = local * about_axis(c[0], v);
    }
    if (joint.parent < 0) {
      rotation[j] = local;
      position[j] = offset;
    } else {
      const size_t p = static_cast<size_t>(joint.parent);
      rotation[j] = rotation[p] * local;
      // The offset is turned by the parent's rotation alone; the joint's own rotation moves only
      // its descendants. The parent's entries are already filled, as it comes earlier in the list.
      position[j] = position[p] + rotation[p] * offset;
    }
  }
  return position;
}

}  // namespace movelta::testing
