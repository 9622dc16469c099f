/*
 * Builds a list of small animated skeletons, each stressing one way in which a joint's scene
 * position depends on its ancestors, its rest pose or its samplers. Each block adds nodes from the
 * top down, lists the joints of the skin, samples motion functions into tracks and stores the
 * model with a description. The numbers that close each entry match the position of a clip in the
 * model, its key rate and its key count, so they have to change along with the key times.
 */
#include "tests/support/skeleton_cases.h"

#include <cmath>
#include <functional>

namespace movelta::testing {

namespace {

// Samples `at` once for each key, at the time as stored in float, so key and value agree exactly.
// One value a key suits LINEAR and STEP; CUBICSPLINE needs three and is filled by hand further
// down.
GlbTrack vec_track(int node, const std::string& path, std::vector<float> times, const std::function<Vec3(double)>& at,
                   const std::string& interpolation = "LINEAR") {
  GlbTrack track{node, path, interpolation, std::move(times), {}};
  for (float t : track.times) append(track.values, at(t));
  return track;
}

GlbTrack rotation_track(int node, std::vector<float> times, const std::function<Quat(double)>& at,
                        const std::string& interpolation = "LINEAR") {
  GlbTrack track{node, "rotation", interpolation, std::move(times), {}};
  for (float t : track.times) append(track.values, at(t));
  return track;
}

Transform at(Vec3 translation, Quat rotation = {}, Vec3 scale = {1, 1, 1}) { return {translation, rotation, scale}; }

}  // namespace

// Keys number first to first + count - 1, divided by the rate: (25, 30, 5) runs from 5/30 to 29/30
// of a second. Each time is computed from its index, so no rounding error builds up.
std::vector<float> key_times(int count, double rate, int first) {
  std::vector<float> times;
  for (int i = first; i < first + count; ++i) times.push_back(static_cast<float>(i / rate));
  return times;
}

std::vector<SkeletonCase> skeleton_cases() {
  std::vector<SkeletonCase> cases;

  {  // An armature exported from a Z-up tool in centimetres.
    GlbModel m;
    // Turning -90 degrees about X takes Z to Y, and the scale takes 95 to 0.95, so the hips rest
    // at (0.5, 0.95, -1) in the scene. Ignoring this node would put them 95 units along Z.
    const int armature = m.add("Armature", -1, at({0.5, 0, -1}, quat_about({1, 0, 0}, -90), {0.01, 0.01, 0.01}));
    const int hips = m.add("Hips", armature, at({0, 0, 95}));
    const int spine = m.add("Spine", hips, at({0, 0, 20}));
    const int head = m.add("Head", spine, at({0, 0, 30}));
    const int leg = m.add("LeftLeg", hips, at({10, 0, -45}));
    const int knee = m.add("LeftKnee", leg, at({0, 0, -45}));
    // The armature is left out of the joints, so its transform can only be found by following
    // parents upwards.
    m.skins = {{hips, spine, head, leg, knee}};
    const auto times = key_times(40, 30);
    m.clips = {{"Take 001",
                {vec_track(hips, "translation", times, [](double t) { return Vec3{0, 40 * t, 95 + 5 * std::sin(6 * t)}; }),
                 rotation_track(hips, times, [](double t) { return quat_about({0, 0, 1}, 90 * t); }),
                 rotation_track(spine, times, [](double t) { return quat_about({1, 0, 0}, 30 * std::sin(5 * t)); }),
                 rotation_track(leg, times, [](double t) { return quat_about({1, 0.3, 0}, -40 * std::sin(5 * t)); })}}};
    cases.push_back({"a rotated, scaled node above the root", m, 0, 30, 40});
  }
  {
    GlbModel m;
    // Kept in variables because the tracks below need them again: a track replaces the rest
    // rotation, so each key is the rest multiplied by the swing. All swings are 0 at t = 0, where
    // the pose equals the rest pose.
    const Quat root_rest = quat_about({0, 0, 1}, 30), upper_rest = quat_about({0, 1, 0}, 90),
               lower_rest = quat_about({1, 1, 0}, 45);
    const int root = m.add("root", -1, at({0, 1, 0}, root_rest));
    const int upper = m.add("upper", root, at({0.3, 0, 0}, upper_rest));
    const int lower = m.add("lower", upper, at({0.25, 0, 0}, lower_rest));
    // The tip has no track and keeps its -60 degree rest rotation throughout.
    const int tip = m.add("tip", lower, at({0.1, 0.05, 0}, quat_about({0, 0, 1}, -60)));
    m.skins = {{root, upper, lower, tip}};
    const auto times = key_times(30, 30);
    m.clips = {{"move",
                {rotation_track(root, times, [&](double t) { return root_rest * quat_about({0, 1, 0}, 40 * std::sin(4 * t)); }),
                 rotation_track(upper, times, [&](double t) { return upper_rest * quat_about({0, 0, 1}, 60 * t); }),
                 rotation_track(lower, times, [&](double t) { return lower_rest * quat_about({1, 0, 0}, 30 * std::sin(3 * t)); })}}};
    cases.push_back({"rest rotations on the joints", m, 0, 30, 30});
  }
  {
    GlbModel m;
    const int root = m.add("root", -1, at({0, 1, 0}));
    const int arm = m.add("arm", root, at({0.5, 0, 0}));
    const int hand = m.add("hand", arm, at({0.3, 0, 0}));
    m.skins = {{root, arm, hand}};
    // 61 keys at 30 a second last 2 seconds, in which the root turns 720 degrees, the arm 400 and
    // the hand -300. Neighbouring root keys are only 12 degrees apart, so blending between them
    // stays unambiguous although the total passes a half turn.
    const auto times = key_times(61, 30);
    m.clips = {{"spin",
                {vec_track(root, "translation", times, [](double t) { return Vec3{0.5 * t, 1, 0}; }),
                 rotation_track(root, times, [](double t) { return quat_about({0, 1, 0}, 360 * t); }),
                 rotation_track(arm, times, [](double t) { return quat_about({1, 1, 0}, 200 * t); }),
                 rotation_track(hand, times, [](double t) { return quat_about({1, 0, 0}, -150 * t); })}}};
    cases.push_back({"joints turning past 180 degrees", m, 0, 30, 61});
  }
  {
    GlbModel m;
    const int root = m.add("root", -1, at({0, 0.9, 0}));
    const int stepped = m.add("stepped", root, at({0.2, 0, 0}));
    const int spline = m.add("spline", stepped, at({0.3, 0, 0}));
    const int slide = m.add("slide", spline, at({0.2, 0, 0}));
    const int end = m.add("end", slide, at({0.1, 0, 0}));
    m.skins = {{root, stepped, spline, slide, end}};
    // Eight keys, one for every five frames at 30 a second, the last at 7/6 of a second. The
    // root's keys go on to 1.3 seconds, so this rotation holds its last value for the remaining
    // frames.
    GlbTrack spline_rotation{spline, "rotation", "CUBICSPLINE", key_times(8, 6), {}};
    // The order of the three appends is the storage order that CUBICSPLINE requires. Tangents are
    // rates of change for each component, so they need not be unit quaternions.
    for (size_t k = 0; k < spline_rotation.times.size(); ++k) {
      append(spline_rotation.values, Quat{0.2, -0.1, 0, 0.1});  // in-tangent
      append(spline_rotation.values, quat_about({1, 0, 0}, 25.0 * static_cast<double>(k)));
      append(spline_rotation.values, Quat{-0.1, 0.3, 0.1, 0});  // out-tangent
    }
    // 30 / 8 gives a key at every eighth frame: 0, 0.267, 0.533, 0.8 and 1.067 seconds. The values
    // alternate between 0.2 and 0.25 in X and climb by 0.03 in Z.
    GlbTrack slide_translation{slide, "translation", "CUBICSPLINE", key_times(5, 30.0 / 8), {}};
    for (size_t k = 0; k < slide_translation.times.size(); ++k) {
      append(slide_translation.values, Vec3{0.5, 0, -0.2});
      append(slide_translation.values, Vec3{0.2 + 0.05 * static_cast<double>(k % 2), 0, 0.03 * static_cast<double>(k)});
      append(slide_translation.values, Vec3{-0.3, 0.4, 0});
    }
    // The stepped joint has a key at every fourth frame and jumps 20 degrees at each, so a frame
    // falling on a key must take the new value. The end joint has one at every sixth frame, and
    // the frames between are interpolated.
    m.clips = {{"samplers",
                {vec_track(root, "translation", key_times(40, 30), [](double t) { return Vec3{t, 0.9, 0}; }),
                 rotation_track(stepped, key_times(10, 7.5), [](double t) { return quat_about({0, 0, 1}, 150 * t); }, "STEP"),
                 spline_rotation, slide_translation,
                 vec_track(end, "translation", key_times(7, 5), [](double t) { return Vec3{0.1, 0.2 * t, -0.1 * t}; })}}};
    cases.push_back({"STEP, CUBICSPLINE and sparse LINEAR samplers", m, 0, 30, 40});
  }
  {
    GlbModel m;
    const int root = m.add("root", -1, at({0, 1, 0}));
    const int spine = m.add("spine", root, at({0, 0.2, 0}));
    const int neck = m.add("neck", spine, at({0, 0.3, 0}));
    const int head = m.add("head", neck, at({0, 0.1, 0}));
    m.skins = {{root, spine, neck, head}};
    const auto times = key_times(30, 30);
    // The neck's distance from the spine grows from 0.3 to about 0.4, so a bone length taken from
    // the rest pose does not hold during the clip. The head has no track and is carried along.
    m.clips = {{"stretch",
                {vec_track(neck, "translation", times, [](double t) { return Vec3{0.02 * t, 0.3 + 0.1 * t, 0}; }),
                 rotation_track(spine, times, [](double t) { return quat_about({0, 0, 1}, 45 * t); })}}};
    cases.push_back({"a joint's translation animated below the root", m, 0, 30, 30});
  }
  {  // Positions of a hundred metres and more, and either side of zero.
    GlbModel m;
    const int root = m.add("root", -1, at({-160, 1, 0}));
    const int spine = m.add("spine", root, at({0, 0.2, 0}));
    m.skins = {{root, spine}};
    // In one second X runs from -160 to 160, about 10.7 a key, and Y from 1 to -1, while Z reaches
    // only 0.0004. Large, tiny and sign-changing coordinates thus occur in one track.
    const auto times = key_times(31, 30);
    m.clips = {{"far",
                {vec_track(root, "translation", times, [](double t) { return Vec3{-160 + 320 * t, 1 - 2 * t, 0.0004 * t}; }),
                 rotation_track(spine, times, [](double t) { return quat_about({0, 0, 1}, -30 + 60 * t); })}}};
    cases.push_back({"a root that goes a hundred and sixty metres either side of the origin", m, 0, 30, 31});
  }
  {
    GlbModel m;
    const int root = m.add("root", -1, at({0, 1, 0}));
    // The scale of 2 stays in force because no track drives it, but the 20 degree rest rotation is
    // replaced by a track that starts at no rotation.
    const int doubled = m.add("doubled", root, at({0.1, 0, 0}, quat_about({0, 1, 0}, 20), {2, 2, 2}));
    const int growing = m.add("growing", doubled, at({0.1, 0, 0}));
    const int tip = m.add("tip", growing, at({0.1, 0.05, 0}));
    m.skins = {{root, doubled, growing, tip}};
    const auto times = key_times(30, 30);
    // Scales multiply down the chain: at t = 0.5, the tip's offset (0.1, 0.05, 0) is enlarged by
    // 1.5 and then by 2, to a reach of (0.3, 0.15, 0) before rotation. The growing joint's own
    // position does not depend on its own scale.
    m.clips = {{"grow",
                {vec_track(growing, "scale", times, [](double t) { return Vec3{1 + t, 1 + t, 1 + t}; }),
                 rotation_track(growing, times, [](double t) { return quat_about({0, 0, 1}, 70 * t); }),
                 rotation_track(doubled, times, [](double t) { return quat_about({1, 0, 0}, 50 * t); })}}};
    cases.push_back({"a constant scale on one joint, an animated one on another", m, 0, 30, 30});
  }
  {  // Shaped like SAM 3D Body's file: bones under a per-person node that moves.
    GlbModel m;
    const int track = m.add("track00", -1, at({0, 0, 0}));
    const int hips = m.add("bone_000", track, at({0, 0.9, 0}, quat_about({0, 0, 1}, 90)));
    const int thigh = m.add("bone_001", hips, at({0.4, 0.1, 0}, quat_about({0, 0, 1}, 90)));
    const int chest = m.add("bone_002", track, at({0, 1.3, 0}, quat_about({1, 0, 0}, 10)));
    const int arm = m.add("bone_003", chest, at({0.2, 0.1, 0}));
    // Hips and chest share a parent outside the skin, so the skin has two top joints and no root
    // joint. The parent's translation track moves them both.
    m.skins = {{hips, thigh, chest, arm}};
    const auto times = key_times(30, 24);
    m.clips = {{"all_tracks",
                {vec_track(track, "translation", times, [](double t) { return Vec3{0.3 * t, 0, -t}; }),
                 rotation_track(hips, times, [](double t) { return quat_about({0, 0, 1}, 90) * quat_about({0, 1, 0}, 60 * t); }),
                 rotation_track(arm, times, [](double t) { return quat_about({0, 0, 1}, -80 * t); })}}};
    cases.push_back({"top joints under a moving node that is not a joint", m, 0, 24, 30});
  }
  {
    GlbModel m;
    const int left = m.add("left", -1, at({0.2, 1, 0}));
    const int left_end = m.add("left_end", left, at({0, -0.4, 0}));
    const int right = m.add("right", -1, at({-0.2, 1, 0}));
    const int right_end = m.add("right_end", right, at({0, -0.4, 0}));
    // Two separate chains with no node above them. The left one only rotates and the right one
    // only moves, so neither motion can stand in for the other.
    m.skins = {{left, left_end, right, right_end}};
    const auto times = key_times(20, 30);
    m.clips = {{"swing",
                {rotation_track(left, times, [](double t) { return quat_about({1, 0, 0}, 60 * t); }),
                 vec_track(right, "translation", times, [](double t) { return Vec3{-0.2, 1 + t, 0}; })}}};
    cases.push_back({"top joints at the top of the scene", m, 0, 30, 20});
  }
  {
    GlbModel m;
    const int holder = m.add("holder");
    // 90° about Y, scale 2, moved: column-major.
    m.nodes[static_cast<size_t>(holder)].matrix = std::array<double, 16>{0, 0, -2, 0, 0, 2, 0, 0, 2, 0, 0, 0, 1, 0.5, -2, 1};
    // The matrix takes this offset (0, 0.5, 0) to (1, 1.5, -2): Y is doubled to 1, then the
    // matrix's translation (1, 0.5, -2) is added.
    const int hips = m.add("hips", holder, at({0, 0.5, 0}));
    const int knee = m.add("knee", hips, at({0.05, -0.25, 0}));
    m.skins = {{hips, knee}};
    const auto times = key_times(20, 30);
    m.clips = {{"kick", {rotation_track(hips, times, [](double t) { return quat_about({1, 0, 0}, 80 * t); })}}};
    cases.push_back({"a node given by a matrix above the root", m, 0, 30, 20});
  }
  {  // Two people: each has its skin and its clip; the first is exported.
    GlbModel m;
    const int first = m.add("track00");
    const int a0 = m.add("bone_000", first, at({0, 1, 0}));
    const int a1 = m.add("bone_001", a0, at({0, 0.5, 0}));
    const int second = m.add("track01", -1, at({2, 0, 0}));
    const int b0 = m.add("bone_000", second, at({0, 1, 0}));
    const int b1 = m.add("bone_001", b0, at({0, 0.5, 0}));
    // Both people use the same bone names, so a name alone does not tell them apart; membership of
    // the first skin does.
    m.skins = {{a0, a1}, {b0, b1}};
    // The clips are in the opposite order to the skins, so the first person's motion is clip 1. It
    // begins at key 5, about 0.167 seconds in, with the first bone already turned 7.5 degrees, so
    // time zero is not its start.
    m.clips = {{"track01",
                {rotation_track(b0, key_times(12, 24), [](double t) { return quat_about({0, 0, 1}, 90 * t); }),
                 rotation_track(b1, key_times(12, 24), [](double t) { return quat_about({0, 0, 1}, 90 * t); }),
                 vec_track(b0, "translation", key_times(12, 24), [](double t) { return Vec3{0, 1 + t, 0}; })}},
               {"track00",
                {rotation_track(a0, key_times(25, 30, 5), [](double t) { return quat_about({1, 0, 0}, 45 * t); }),
                 rotation_track(a1, key_times(25, 30, 5), [](double t) { return quat_about({1, 0, 0}, 90 * t); })}}};
    cases.push_back({"two people: the first one's skin and clip", m, 1, 30, 25});
  }
  // A full 22-joint body of 45 frames at 30 a second, with a mesh of 30 vertices, so each joint
  // has at least one vertex bound to it.
  cases.push_back({"shaped like SMPLToGLB's body", smpl_like_model(45, 30, 30), 0, 30, 45});
  return cases;
}

}  // namespace movelta::testing
