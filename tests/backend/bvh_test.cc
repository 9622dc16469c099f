// BVH export of a GLB's animated skeleton: every joint where the GLB has it,
// in every frame, read back from the BVH text.
#include "backend/export/bvh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

#include "tests/support/bvh_reader.h"
#include "tests/support/glb_model.h"
#include "tests/support/skeleton_cases.h"
#include "tests/support/test_support.h"

namespace movelta {
namespace {

using testing::Bvh;
using testing::GlbModel;
using testing::TempDir;

// The tolerance of the position checks. BVH offsets are compared in centimetres, so one millimetre
// is 0.1.
constexpr double kMillimetreInCentimetres = 0.1;

// Goes through real files, so the test covers what a reader of the exported text would get and not
// the writer's internal values. It throws on a failed export because gtest's ASSERT macros need a
// function that returns void; gtest reports the exception as a failure of the calling test.
Bvh export_model(const TempDir& dir, const GlbModel& model) {
  testing::write_glb(dir / "model.glb", model);
  const Status written = write_bvh(dir / "model.glb", dir / "model.bvh");
  if (!written) throw std::runtime_error(written.error().to_string());
  return testing::parse_bvh(testing::read_file(dir / "model.bvh"));
}

// The worst distance, in centimetres, between a BVH joint and the GLB node of
// the same name, over every joint and frame of the clip.
double worst_distance(const Bvh& bvh, const GlbModel& model, const testing::GlbClip& clip, double rate) {
  // nodes[j] is the GLB node for bvh.joints[j], which lets the two position lists below be
  // compared index by index.
  std::vector<int> nodes;
  for (const auto& joint : bvh.joints) nodes.push_back(testing::skeleton_node_named(model, joint.name));
  // Frame 0 is compared at the clip's own start, which need not be time zero. A clip without
  // tracks, such as the empty one the rest pose test passes, counts from 0.
  const double start = clip.tracks.empty() ? 0 : testing::clip_start(clip);
  double worst = 0;
  for (size_t f = 0; f < bvh.frames.size(); ++f) {
    // The GLB is sampled at the time the frame stands for: at 30 frames a second, frame 15 lies
    // 0.5 s after the start.
    const auto expected = testing::world_positions_at(model, clip, start + static_cast<double>(f) / rate, nodes);
    const auto actual = bvh.world_positions(f);
    // glTF positions are in metres, hence the factor of 100 before the difference is taken.
    for (size_t j = 0; j < nodes.size(); ++j) worst = std::max(worst, length(actual[j] - expected[j] * 100));
  }
  return worst;
}

// The frame count is checked first because worst_distance walks the frames that the BVH has: a
// frame missing at the end would otherwise go unnoticed.
TEST(WriteBvh, EveryJointIsWithinAMillimetreOfTheGlbsPositionInEveryFrame) {
  for (const auto& c : testing::skeleton_cases()) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Bvh bvh = export_model(dir, c.model);
    ASSERT_EQ(bvh.frames.size(), static_cast<size_t>(c.frames));
    EXPECT_NEAR(bvh.frame_time, 1 / c.rate, 1e-9);
    EXPECT_LT(worst_distance(bvh, c.model, c.model.clips[static_cast<size_t>(c.clip)], c.rate), kMillimetreInCentimetres);
  }
}

// The page's test bodies: its own small walk, and bodies shaped like the
// real results (SAM 3D Body's 127 bones, of one person and of two; GVHMR's
// SMPL). The BVH holds the first person.
struct BodyFile {
  // A file name under MOVELTA_TEST_MODELS_DIR.
  const char* file;
  size_t joints;
  // The name expected of the first joint in the BVH, which is the root of its hierarchy.
  const char* root;
  size_t frames;
  // Frames per second. With the frame count it gives the clip's length: 300 frames at 30 make 10
  // s, 96 at 24 make 4 s.
  double rate;
};

// Here the GLB is not built by the test, so the model to compare with is read from the same file
// that write_bvh exports.
TEST(WriteBvh, TheTestBodiesExportWithEveryJointInPlace) {
#ifndef MOVELTA_TEST_MODELS_DIR
  GTEST_SKIP() << "Node.js was not found when the build was configured, so there are no test bodies";
#else
  // The file with two people expects the same 127 joints as the file with one, so a second
  // skeleton in the output would fail the count.
  for (const BodyFile& c : {BodyFile{"walk.glb", 24, "pelvis", 300, 30}, BodyFile{"sam3d_walk.glb", 127, "bone_000", 300, 30},
                            BodyFile{"sam3d_two.glb", 127, "bone_000", 96, 24}, BodyFile{"smpl_walk.glb", 22, "Pelvis", 300, 30}}) {
    SCOPED_TRACE(c.file);
    const fs::path glb = fs::path(MOVELTA_TEST_MODELS_DIR) / c.file;
    const GlbModel model = testing::read_glb_model(glb);
    TempDir dir;
    const Status written = write_bvh(glb, dir / "body.bvh");
    ASSERT_TRUE(written) << written.error().to_string();
    const Bvh bvh = testing::parse_bvh(testing::read_file(dir / "body.bvh"));
    EXPECT_EQ(bvh.joints.size(), c.joints);
    EXPECT_EQ(bvh.joints[0].name, c.root);
    ASSERT_EQ(bvh.frames.size(), c.frames);
    EXPECT_NEAR(bvh.frame_time, 1.0 / c.rate, 1e-9);
    EXPECT_LT(worst_distance(bvh, model, model.clips[0], c.rate), kMillimetreInCentimetres);
  }
#endif
}

// Looks at the raw channel values, since positions cannot show this: an angle of 181 and one of
// -179 place a joint alike, yet going from 179 to -179 is a step of 358 degrees to anything that
// blends between frames.
TEST(WriteBvh, AnglesStayContinuousWhenJointsTurnPast180Degrees) {
  const auto cases = testing::skeleton_cases();
  for (const char* what : {"joints turning past 180 degrees", "shaped like SMPLToGLB's body"}) {
    SCOPED_TRACE(what);
    const auto c = std::find_if(cases.begin(), cases.end(), [&](const auto& x) { return x.what == what; });
    // Stops here if no case has this description any more, since c is dereferenced next.
    ASSERT_NE(c, cases.end());
    TempDir dir;
    const Bvh bvh = export_model(dir, c->model);
    double widest = 0, biggest_step = 0;
    // The column in a frame's flat list of values. A frame holds the channels of every joint in
    // hierarchy order: a root with six channels takes columns 0 to 5, and a next joint with three
    // takes 6 to 8.
    size_t at = 0;
    for (const auto& joint : bvh.joints) {
      for (const auto& channel : joint.channels) {
        if (channel.ends_with("rotation")) {
          for (size_t f = 0; f < bvh.frames.size(); ++f) {
            widest = std::max(widest, std::abs(bvh.frames[f][at]));
            // The first frame has no frame before it to differ from.
            if (f > 0) biggest_step = std::max(biggest_step, std::abs(bvh.frames[f][at] - bvh.frames[f - 1][at]));
          }
        }
        // Advances for position channels too, though they are not measured; otherwise the later
        // joints would read the wrong columns.
        ++at;
      }
    }
    // Each clip turns a joint by 12 degrees a frame at most, and one of them
    // a whole turn or more.
    EXPECT_GT(widest, 350);
    // One degree of room over the 12 that the clips turn. An angle that wrapped would step by
    // about 360 and fail by far.
    EXPECT_LT(biggest_step, 13);
  }
}

// Pins the text's structure, which the position tests leave open: a hierarchy with other channels
// or offsets could still put the joints in the right places.
TEST(WriteBvh, TheHierarchyHasTheSkinsJointsWithRestOffsetsInCentimetres) {
  TempDir dir;
  const Bvh bvh = export_model(dir, testing::smpl_like_model(10, 30, 20));
  ASSERT_EQ(bvh.joints.size(), 22u);
  const auto& root = bvh.joints[0];
  EXPECT_EQ(root.name, "Pelvis");
  // The reader gives -1 as the parent of a joint that has none.
  EXPECT_EQ(root.parent, -1);
  // Readers that add the OFFSET to position channels and readers that
  // replace it agree when it is zero.
  EXPECT_EQ(length(root.offset), 0);
  // The order of the channels is part of the check, as it is the order of the values in a frame:
  // Yposition comes second, so the root's height is column 1 of the frame read at the end of this
  // test.
  EXPECT_EQ(root.channels,
            (std::vector<std::string>{"Xposition", "Yposition", "Zposition", "Zrotation", "Xrotation", "Yrotation"}));
  // Starts at 1 because the root, checked above, is the joint that carries positions here.
  for (size_t j = 1; j < bvh.joints.size(); ++j) {
    EXPECT_EQ(bvh.joints[j].channels, (std::vector<std::string>{"Zrotation", "Xrotation", "Yrotation"}))
        << bvh.joints[j].name;
  }
  // These offsets are the joint's place relative to its parent: 9 cm to the side and 7 cm down, or
  // 0.09 and -0.07 in the GLB's metres.
  const auto& hip = bvh.joints[static_cast<size_t>(bvh.joint("L_Hip"))];
  EXPECT_NEAR(hip.offset.x, 9, 1e-4);
  EXPECT_NEAR(hip.offset.y, -7, 1e-4);
  EXPECT_NEAR(hip.offset.z, 0, 1e-4);
  // Joints with an End Site, in hierarchy order. The comparison below is on the whole list, so an
  // extra, missing or reordered leaf fails.
  std::vector<std::string> leaves;
  for (const auto& joint : bvh.joints) {
    if (joint.end_site) leaves.push_back(joint.name);
  }
  EXPECT_EQ(leaves, (std::vector<std::string>{"L_Foot", "R_Foot", "Head", "L_Wrist", "R_Wrist"}));
  // In the first frame the root is where the GLB has it, in centimetres.
  EXPECT_NEAR(bvh.frames[0][1], 97, 1e-3);
}

// Compares the complete list of joints with positions, so a joint that gets needless position
// channels fails just as one that lacks them does.
TEST(WriteBvh, JointsWhoseOffsetChangesGetPositionChannels) {
  struct Case {
    const char* what;
    std::vector<std::string> with_positions;  // besides the root
  };
  const std::vector<Case> cases = {
      {"a joint's translation animated below the root", {"neck"}},
      // Scaling "growing" moves its child; the constant scale of "doubled" is folded into the offsets.
      {"a constant scale on one joint, an animated one on another", {"tip"}},
      {"shaped like SMPLToGLB's body", {}},
      {"top joints under a moving node that is not a joint", {}},
  };
  // Held in a variable because the iterator found below points into it.
  const auto models = testing::skeleton_cases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto model = std::find_if(models.begin(), models.end(), [&](const auto& m) { return m.what == c.what; });
    ASSERT_NE(model, models.end());
    TempDir dir;
    const Bvh bvh = export_model(dir, model->model);
    std::vector<std::string> with_positions;
    for (size_t j = 1; j < bvh.joints.size(); ++j) {
      // Six channels are three of position and three of rotation; a joint that only turns has
      // three.
      if (bvh.joints[j].channels.size() == 6) with_positions.push_back(bvh.joints[j].name);
    }
    EXPECT_EQ(with_positions, c.with_positions);
  }
}

// The first name and the last differ in the GLB but become equal once the space is replaced, so
// uniqueness has to be decided on the names after replacement: the three end as left_hip,
// left_hip_2 and left_hip_3. An empty name becomes "joint" with its index in the skin, here 2. The
// two-byte "ü" turns into a single underscore, while ':' and '.' stay.
TEST(WriteBvh, JointNamesAreMadeSafeAndUnique) {
  GlbModel model;
  const int root = model.add("left hip");
  const std::vector<std::string> names = {"left hip", "", "arm{1}", "Hüfte", "mixamorig:Hand.L", "left_hip"};
  std::vector<int> joints = {root};
  // Each joint hangs from the one before it, 0.1 m up, so the skeleton is one chain and the BVH
  // lists the joints in the order of the names.
  for (const auto& name : names) joints.push_back(model.add(name, joints.back(), {{0, 0.1, 0}, {}, {1, 1, 1}}));
  model.skins = {joints};
  TempDir dir;
  const Bvh bvh = export_model(dir, model);
  std::vector<std::string> written;
  for (const auto& joint : bvh.joints) written.push_back(joint.name);
  EXPECT_EQ(written, (std::vector<std::string>{"left_hip", "left_hip_2", "joint2", "arm_1_", "H_fte",
                                               "mixamorig:Hand.L", "left_hip_3"}));
}

TEST(WriteBvh, AModelWithoutAClipExportsItsRestPoseAsOneFrame) {
  auto model = testing::smpl_like_model(2, 30, 10);
  model.clips.clear();
  TempDir dir;
  const Bvh bvh = export_model(dir, model);
  ASSERT_EQ(bvh.frames.size(), 1u);
  EXPECT_NEAR(bvh.frame_time, 1.0 / 30, 1e-9);
  // Columns 0 to 2 are the root's position, which need not be zero.
  for (size_t i = 3; i < bvh.frames[0].size(); ++i) EXPECT_EQ(bvh.frames[0][i], 0);  // no rotation at rest
  // The empty clip moves nothing, so the expected positions are those of the nodes' own
  // transforms.
  EXPECT_LT(worst_distance(bvh, model, {}, 30), kMillimetreInCentimetres);
}

TEST(WriteBvh, AFailedExportSaysWhyAndWritesNoFile) {
  struct Case {
    const char* what;
    // Writes the input file at the path it is given, whether or not it is a real GLB.
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a model without a skin",
       [](const fs::path& p) {
         auto model = testing::smpl_like_model(3, 30, 10);
         model.skins.clear();
         testing::write_glb(p, model);
       },
       kNoSkeleton},
      {"a file that is not a GLB", [](const fs::path& p) { testing::write_file(p, "solid cube\nendsolid\n"); },
       "model.glb is not a GLB file (a binary glTF model)"},
      // Each node above the skeleton scales it by 10^30: its joints' places
      // overflow to infinity, which has no BVH number (the writer read out
      // of its digit table with it).
      {"a skeleton scaled beyond what a number holds",
       [](const fs::path& p) {
         GlbModel model;
         // -1 adds the first node without a parent; each later one hangs from the node before it.
         int above = -1;
         // Scales multiply down the tree, so twelve of them make 10^360, while a double ends near
         // 1.8 * 10^308. Ten nodes would give 10^300, which still fits.
         for (int i = 0; i < 12; ++i) {
           Transform huge;
           huge.scale = {1e30, 1e30, 1e30};
           above = model.add("scale" + std::to_string(i), above, huge);
         }
         Transform away;
         // An offset other than zero, so that the scale above has something to enlarge.
         away.translation = {0, 1, 0};
         const int hips = model.add("hips", above);
         const int head = model.add("head", hips, away);
         model.skins = {{hips, head}};
         model.clips = {{"still", {{hips, "translation", "LINEAR", {0, 1 / 30.0f}, {0, 0, 0, 0, 1, 0}}}}};
         testing::write_glb(p, model);
       },
       "the model's motion reaches values too large for a BVH file (joint head)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir / "model.glb");
    const Status written = write_bvh(dir / "model.glb", dir / "model.bvh");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().to_string(), c.message);
    EXPECT_FALSE(fs::exists(dir / "model.bvh"));
  }
}

// Both cases use the same model and output path, so each must leave no file there.
TEST(WriteBvh, ACancelStopsTheExportAndWritesNoFile) {
  TempDir dir;
  testing::write_glb(dir / "model.glb", testing::smpl_like_model(200, 30, 10));
  struct Case {
    const char* what;
    bool before_start;
  };
  for (const Case c : {Case{"cancelled before it starts", true}, Case{"cancelled while frames convert", false}}) {
    SCOPED_TRACE(c.what);
    ExportCancel cancel;
    cancel.requested = c.before_start;
    int converting = 0;
    // Requests the cancel from inside the first "Converting" report. A count that stays at 1 shows
    // that the export reports no further conversion after it.
    const Status written = write_bvh(dir / "model.glb", dir / "model.bvh", [&](const ExportProgress& p) {
      if (p.message.starts_with("Converting") && ++converting == 1) cancel.requested = true;
    }, cancel);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().to_string(), kExportCancelled);
    EXPECT_FALSE(fs::exists(dir / "model.bvh"));
    EXPECT_EQ(converting, c.before_start ? 0 : 1) << "no progress once cancelled";
  }
}

TEST(WriteBvh, ProgressGoesForwardToTheEnd) {
  TempDir dir;
  testing::write_glb(dir / "model.glb", testing::smpl_like_model(300, 30, 10));
  std::vector<ExportProgress> seen;
  ExportCancel cancel;
  ASSERT_TRUE(write_bvh(dir / "model.glb", dir / "model.bvh", [&](const ExportProgress& p) { seen.push_back(p); },
                        cancel));
  ASSERT_GE(seen.size(), 3u);
  // Equal fractions are allowed: two reports may stand at the same point, but none may go back.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].fraction, seen[i - 1].fraction) << seen[i].message;
  EXPECT_EQ(seen.front().message, "Reading the model");
  // Compared exactly, as the last report must say that the export is complete and not almost so.
  EXPECT_EQ(seen.back().fraction, 1.0);
}

}  // namespace
}  // namespace movelta
