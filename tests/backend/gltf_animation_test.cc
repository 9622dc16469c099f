// Reading a GLB's first skin and its motion, frame by frame at the clip's rate.
#include "backend/export/gltf_animation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include "tests/support/glb_model.h"
#include "tests/support/skeleton_cases.h"
#include "tests/support/test_support.h"

namespace movelta {
namespace {

using testing::GlbModel;
using testing::RawGlb;
using testing::TempDir;

// Checks read_skeleton_animation by writing a GLB into a temporary directory, reading it back and
// comparing joints, clip name, frame rate, frame count and transforms with what the model in
// memory says. Sound models are built as a GlbModel and go through read_model; files whose JSON
// has to contradict itself start from a RawGlb, whose fields are edited before its bytes are
// written. Most tests are tables of cases, each run in its own TempDir under a SCOPED_TRACE, so a
// failure names its row. A successful result is asserted before it is dereferenced, and a refused
// one before its error is read.
Result<SkeletonAnimation> read_model(const TempDir& dir, const GlbModel& model) {
  testing::write_glb(dir / "model.glb", model);
  return read_skeleton_animation(dir / "model.glb");
}

// The list follows the order of the animation's joints, so nodes[j] is the model's node for joint
// j. That lets positions computed from the model and positions read from the file be compared
// under one index, though the two number their nodes differently.
std::vector<int> skeleton_nodes(const GlbModel& model, const SkeletonAnimation& anim) {
  std::vector<int> nodes;
  for (const auto& joint : anim.joints()) nodes.push_back(testing::skeleton_node_named(model, joint.name));
  return nodes;
}

// The expected positions come from the test support's own evaluation of the model, not from the
// reader, at the times the reader assigns to its frames. A wrong start time or rate therefore
// shows up as joints in the wrong place too.
TEST(ReadSkeletonAnimation, PlacesEveryJointWhereTheFileHasItInEveryFrame) {
  for (const auto& c : testing::skeleton_cases()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto anim = read_model(dir, c.model);
    ASSERT_TRUE(anim) << anim.error().to_string();
    // The case says which of the model's clips the reader should settle on; a model may hold
    // several.
    const auto& clip = c.model.clips[static_cast<size_t>(c.clip)];
    EXPECT_EQ(anim->clip_name(), clip.name);
    EXPECT_DOUBLE_EQ(anim->frame_rate(), c.rate);
    ASSERT_EQ(anim->frame_count(), c.frames);
    EXPECT_NEAR(anim->start_time(), testing::clip_start(clip), 1e-6);
    const auto nodes = skeleton_nodes(c.model, *anim);
    // Only the largest distance over all frames and joints is kept, so a bad case fails once
    // instead of once per joint and frame.
    double worst = 0;
    for (int f = 0; f < anim->frame_count(); ++f) {
      // Frame f lies f / rate seconds after the clip's first key, not after zero: in a 24 fps clip
      // that starts at 1.5 s, frame 12 is at 2.0 s.
      const double t = anim->start_time() + f / anim->frame_rate();
      const auto expected = testing::world_positions_at(c.model, clip, t, nodes);
      const auto world = anim->world(f);
      for (size_t j = 0; j < nodes.size(); ++j) worst = std::max(worst, length(world[j].translation - expected[j]));
    }
    EXPECT_LT(worst, 1e-5) << "metres, worst joint in any frame";
  }
}

// Compares order and parents by name, so the tables stay readable. The order of the names is
// itself part of the check: each parent is listed before its children.
TEST(ReadSkeletonAnimation, GivesTheSkinsJointsParentsFirstUnderOneRoot) {
  struct Case {
    const char* what;
    std::vector<std::string> names;    // in order
    std::vector<std::string> parents;  // the parent's name, "" for the root
  };
  // Each `what` has to match the text of a case in skeleton_cases() exactly, as that is how the
  // model is looked up.
  const std::vector<Case> cases = {
      {"a rotated, scaled node above the root",
       {"Hips", "Spine", "Head", "LeftLeg", "LeftKnee"},
       {"", "Hips", "Spine", "Hips", "LeftLeg"}},
      // The node the top joints hang from roots the skeleton.
      {"top joints under a moving node that is not a joint",
       {"track00", "bone_000", "bone_001", "bone_002", "bone_003"},
       {"", "track00", "bone_000", "track00", "bone_002"}},
      // With no such node, an added root.
      {"top joints at the top of the scene",
       {"root", "left", "left_end", "right", "right_end"},
       {"", "root", "left", "root", "right"}},
      {"two people: the first one's skin and clip", {"bone_000", "bone_001"}, {"", "bone_000"}},
      {"shaped like SMPLToGLB's body",
       {"Pelvis", "L_Hip", "L_Knee", "L_Ankle", "L_Foot", "R_Hip", "R_Knee", "R_Ankle", "R_Foot", "Spine1", "Spine2",
        "Spine3", "Neck", "Head", "L_Collar", "L_Shoulder", "L_Elbow", "L_Wrist", "R_Collar", "R_Shoulder", "R_Elbow",
        "R_Wrist"},
       {"", "Pelvis", "L_Hip", "L_Knee", "L_Ankle", "Pelvis", "R_Hip", "R_Knee", "R_Ankle", "Pelvis", "Spine1",
        "Spine2", "Spine3", "Neck", "Spine3", "L_Collar", "L_Shoulder", "L_Elbow", "Spine3", "R_Collar", "R_Shoulder",
        "R_Elbow"}},
  };
  const auto models = testing::skeleton_cases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto model = std::find_if(models.begin(), models.end(), [&](const auto& m) { return m.what == c.what; });
    // Stops here if a case was renamed in skeleton_cases(); the iterator would otherwise be
    // dereferenced at the end.
    ASSERT_NE(model, models.end());
    TempDir dir;
    auto anim = read_model(dir, model->model);
    ASSERT_TRUE(anim) << anim.error().to_string();
    std::vector<std::string> names, parents;
    for (const auto& j : anim->joints()) {
      names.push_back(j.name);
      // A negative parent marks the root, which the tables write as "".
      parents.push_back(j.parent < 0 ? "" : anim->joints()[static_cast<size_t>(j.parent)].name);
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(parents, c.parents);
  }
}

TEST(ReadSkeletonAnimation, TakesTheClipsRateFromItsKeyframeTimes) {
  struct Case {
    const char* what;
    std::vector<float> times;
    double rate;
    int frames;
  };
  // The third argument is the first key's frame number, so the keys cover frames 0 to 9 and 20 to
  // 29. That is 20 keys but 30 frames: the missing ones still count, and the long step must not
  // lower the rate.
  std::vector<float> gap = testing::key_times(10, 30);
  for (float t : testing::key_times(10, 30, 20)) gap.push_back(t);
  std::vector<float> ntsc;
  // Read as 30 fps, the last of these keys, at 99 × 1001 / 30000 = 3.3033 s, would be missed by
  // about 3.3 ms, since frame 99 would fall at 3.3 s.
  for (int i = 0; i < 100; ++i) ntsc.push_back(static_cast<float>(i * 1001.0 / 30000.0));
  const std::vector<Case> cases = {
      {"30 fps", testing::key_times(300, 30), 30, 300},
      {"24 fps from 1.5 s on", testing::key_times(48, 24, 36), 24, 48},
      {"60 fps for a minute (float times lose precision late)", testing::key_times(3600, 60), 60, 3600},
      {"29.97 fps stays 29.97", ntsc, 30000.0 / 1001.0, 100},
      {"30 fps with a person lost for a third of a second", gap, 30, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GlbModel model;
    const int root = model.add("root");
    model.skins = {{root}};
    testing::GlbTrack track{root, "translation", "LINEAR", c.times, {}};
    // The joint's x is the key's own time in seconds, so the translation read in a frame tells
    // which moment was sampled.
    for (float t : c.times) testing::append(track.values, Vec3{t, 0, 0});
    model.clips = {{"clip", {track}}};
    TempDir dir;
    auto anim = read_model(dir, model);
    ASSERT_TRUE(anim) << anim.error().to_string();
    EXPECT_NEAR(anim->frame_rate(), c.rate, 1e-6);
    EXPECT_EQ(anim->frame_count(), c.frames);
    EXPECT_NEAR(anim->start_time(), c.times.front(), 1e-9);
    // The last frame lands on the last key.
    EXPECT_NEAR(anim->local(anim->frame_count() - 1, 0).translation.x, c.times.back(), 1e-5);
  }
}

TEST(ReadSkeletonAnimation, JointsNoChannelMovesKeepTheirRestTransform) {
  GlbModel model;
  // No part of this transform is the identity, so a reader that fell back to defaults for an
  // unanimated joint would be caught.
  const Transform rest{{0.1, 0.2, 0.3}, testing::quat_about({0, 1, 1}, 33), {1.5, 1.5, 1.5}};
  const int root = model.add("root", -1, {{0, 1, 0}, {}, {1, 1, 1}});
  const int still = model.add("still", root, rest);
  model.skins = {{root, still}};
  testing::GlbTrack track{root, "rotation", "LINEAR", testing::key_times(10, 30), {}};
  // The root turns 90 degrees a second about y and has no other channel; `still` has none at all.
  for (float t : track.times) testing::append(track.values, testing::quat_about({0, 1, 0}, 90 * t));
  model.clips = {{"turn", {track}}};
  TempDir dir;
  auto anim = read_model(dir, model);
  ASSERT_TRUE(anim) << anim.error().to_string();
  for (int f = 0; f < anim->frame_count(); ++f) {
    const Transform& local = anim->local(f, 1);
    EXPECT_DOUBLE_EQ(local.translation.y, rest.translation.y);
    EXPECT_NEAR(local.rotation.y, rest.rotation.y, 1e-12);
    EXPECT_DOUBLE_EQ(local.scale.z, 1.5);
  }
  // Frame 9 at 30 fps is 0.3 s, a turn of 27 degrees. A quaternion holds the sine of half the
  // angle, here sin(13.5°), about 0.233.
  EXPECT_NEAR(anim->local(9, 0).rotation.y, std::sin(90.0 * 9 / 30 / 2 * std::numbers::pi / 180), 1e-6);
}

TEST(ReadSkeletonAnimation, AModelWithoutAClipGivesItsRestPoseAsOneFrame) {
  auto model = testing::smpl_like_model(2, 30, 10);
  model.clips.clear();
  TempDir dir;
  auto anim = read_model(dir, model);
  ASSERT_TRUE(anim) << anim.error().to_string();
  EXPECT_EQ(anim->frame_count(), 1);
  EXPECT_EQ(anim->clip_name(), "");
  const auto nodes = skeleton_nodes(model, *anim);
  // An empty clip moves nothing, so these are the rest positions, and the time 0 has no effect.
  const auto expected = testing::world_positions_at(model, {}, 0, nodes);
  for (size_t j = 0; j < nodes.size(); ++j) EXPECT_LT(length(anim->world_position(0, static_cast<int>(j)) - expected[j]), 1e-9);
}

TEST(ReadSkeletonAnimation, RefusesHostileFilesWithoutReadingPastThem) {
  // Each was once a crash: a read past the buffer or before it, an abort
  // from the parser, an allocation of terabytes.
  struct Case {
    const char* what;
    std::function<void(RawGlb&)> change;
    std::string message;  // the start of the error's text, after "model.glb "
  };
  // Shared by the rows that damage accessor 1 or its view: whichever number wraps, the same
  // refusal is expected.
  const std::string past_end = "the model's animation data is inconsistent: accessor 1 reaches past the end of its data";
  const std::vector<Case> cases = {
      // 12 × 2^62 wraps to 0 in 64 bits: the end seemed to be the start.
      {"a count whose size wraps around",
       [](RawGlb& g) { g.json["accessors"][1]["count"] = (1ull << 62) + 1; }, past_end},
      {"an offset that wraps to before the buffer",
       [](RawGlb& g) { g.json["accessors"][1]["byteOffset"] = ~0ull - 15; }, past_end},
      {"a view's offset that wraps around",
       [](RawGlb& g) { g.json["bufferViews"][1]["byteOffset"] = ~0ull - 7; }, past_end},
      {"a view's length that wraps around",
       [](RawGlb& g) { g.json["bufferViews"][1]["byteLength"] = ~0ull - 3; }, past_end},
      {"a stride that wraps the size around",
       [](RawGlb& g) {
         // The last element would start 2^60 × 16 = 2^64 bytes in, which is 0 in 64 bits, so a
         // plain multiplication would place it inside the data.
         g.json["bufferViews"][1]["byteStride"] = 16;
         g.json["accessors"][1]["count"] = (1ull << 60) + 1;
       },
       past_end},
      {"an empty buffer beside a binary chunk",
       [](RawGlb& g) { g.json["buffers"][0]["byteLength"] = 0; }, "is not a readable GLB file: "},
      {"accessors without data of 2^40 elements",
       [](RawGlb& g) {
         for (auto& a : g.json["accessors"]) {
           // Without a view there is no byte range to hold the count against, so the limit has to
           // come from elsewhere, before memory is set aside for the elements.
           a.erase("bufferView");
           a["count"] = 1ull << 40;
         }
       },
       "the model's animation data is inconsistent: accessor 0 has more elements than the file can hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    RawGlb glb = testing::raw_glb({0.0f, 1 / 30.0f});
    c.change(glb);
    testing::write_file(dir / "model.glb", glb.bytes());
    auto anim = read_skeleton_animation(dir / "model.glb");
    ASSERT_FALSE(anim);
    const std::string text = anim.error().to_string();
    // Some messages open with the file's name and some do not, so both forms are accepted.
    EXPECT_TRUE(text.starts_with(c.message) || text.starts_with("model.glb " + c.message)) << text;
  }
}

TEST(ReadSkeletonAnimation, KeyframeTimesFarApartGiveFiniteFrameTimes) {
  // Keys 10^30 s apart: the rate, 10^-30 frames a second, was rounded to
  // 0, and every frame's time divided by it.
  TempDir dir;
  // One frame per key is expected, at 0, 1e30 and 2e30 s, all of which a float can hold.
  testing::write_file(dir / "model.glb", testing::raw_glb({0.0f, 1e30f, 2e30f}).bytes());
  auto anim = read_skeleton_animation(dir / "model.glb");
  ASSERT_TRUE(anim) << anim.error().to_string();
  EXPECT_GT(anim->frame_rate(), 0);
  EXPECT_EQ(anim->frame_count(), 3);
  for (int f = 0; f < anim->frame_count(); ++f) {
    EXPECT_TRUE(std::isfinite(anim->frame_time(f)));
    // A position that came out as NaN would fail this as well, since no comparison with NaN holds.
    EXPECT_NEAR(anim->world_position(f, 0).x, 0.5, 1e-6);
  }
}

TEST(ReadSkeletonAnimation, RefusesWhatItCannotExportWithTheCause) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string message;  // the start of the error's text, after the file's name where it has one
  };
  // Makes a table entry that spoils one thing in an otherwise sound model. `change` is captured by
  // value because the returned lambda is called after with_model has returned.
  auto with_model = [](auto change) {
    return [change](const fs::path& p) {
      GlbModel model = testing::smpl_like_model(5, 30, 10);
      change(model);
      testing::write_glb(p, model);
    };
  };
  // The models have five keys per track. Cutting a rotation track to 4 * 4 floats leaves four
  // quaternions for five times, hence the "5 keyframe times but 4 values". The first row writes
  // nothing, so the path does not exist when it is read.
  const std::vector<Case> cases = {
      {"no such file", [](const fs::path&) {}, "cannot read "},
      {"a text file", [](const fs::path& p) { testing::write_file(p, "just some words, not a model\n"); },
       "model.glb is not a GLB file"},
      {"a glTF as JSON", [](const fs::path& p) { testing::write_file(p, R"({"asset":{"version":"2.0"}})"); },
       "model.glb is not a GLB file"},
      {"a GLB cut short", [](const fs::path& p) {
         GlbModel model = testing::smpl_like_model(5, 30, 10);
         // The first 200 bytes still include the GLB header, so the file is recognised as a GLB
         // and fails later, with a different message from the text files above.
         testing::write_file(p, testing::glb_bytes(model).substr(0, 200));
       }, "model.glb is not a readable GLB file: "},
      {"no skin", with_model([](GlbModel& m) { m.skins.clear(); }), kNoSkeleton},
      {"fewer values than keyframe times",
       with_model([](GlbModel& m) { m.clips[0].tracks[3].values.resize(4 * 4); }),
       "the model's animation data is inconsistent: a sampler has 5 keyframe times but 4 values"},
      {"keyframe times going backwards",
       with_model([](GlbModel& m) { std::swap(m.clips[0].tracks[1].times[1], m.clips[0].tracks[1].times[2]); }),
       "the model's animation data is inconsistent: a sampler's keyframe times go backwards"},
      {"a rotation that is not a number",
       with_model([](GlbModel& m) { m.clips[0].tracks[2].values[6] = std::numeric_limits<float>::quiet_NaN(); }),
       "the model's animation data is inconsistent: accessor 10 holds a value that is not a number"},
      {"an interpolation glTF does not define",
       with_model([](GlbModel& m) { m.clips[0].tracks[2].interpolation = "BOUNCE"; }),
       "the model's animation data is inconsistent: a sampler interpolates by \"BOUNCE\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir / "model.glb");
    auto anim = read_skeleton_animation(dir / "model.glb");
    ASSERT_FALSE(anim);
    // Only the start is compared, since some messages go on with details the table leaves out.
    EXPECT_TRUE(anim.error().to_string().starts_with(c.message)) << anim.error().to_string();
  }
}

}  // namespace
}  // namespace movelta
