// Which of ComfyUI's outputs a job takes, and under which names.
#include "backend/jobs/artifacts.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/jobs/pipeline/pipeline.h"
#include "tests/support/glb_model.h"
#include "tests/support/test_support.h"

namespace movelta {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// One file to plant in the output folder before a collection runs. A test reads the stored copy to
// learn which of several outputs was taken.
struct OutputFile {
  std::string name;  // relative to the output folder
  std::chrono::nanoseconds age;  // modification time relative to the start (negative: before)
  // The name in the output folder is then only a link, and the content and the time belong to a
  // file outside that folder.
  bool symlink = false;
};

// One artifact a case must produce. The list is compared index by index, so the order of the
// entries is part of what is checked.
struct Expected {
  ArtifactKind kind;
  std::string stored;   // name in the destination folder
  std::string source;   // the output whose content it holds
};

// The files planted for one pipeline and the artifacts its rules must take from them. An empty
// `expected` still means a successful collection, with nothing in it.
struct Case {
  const char* what;
  const pipeline::Pipeline* pipeline;
  std::vector<OutputFile> files;
  std::vector<Expected> expected;
};

// Keeps the output folder and the destination side by side under one temporary folder, so a test
// can ruin or leave out either without touching the other.
class CollectArtifacts : public ::testing::Test {
 protected:
  fs::path out() const { return dir_ / "output"; }
  fs::path dest() const { return dir_ / "dest"; }

  // Writes the files (each holding its own name) with explicit times.
  void write_outputs(const std::vector<OutputFile>& files, fs::file_time_type start) {
    // Both folders are made even for an empty list: the full-disk test calls this with no files
    // just to have them.
    fs::create_directories(out());
    fs::create_directories(dest());
    for (const auto& f : files) {
      fs::path p = out() / f.name;
      if (f.symlink) {
        // The target gets the content and the age a plain file would have. In the symbolic link
        // case it is a second newer than the regular file, so a collector that followed links
        // would take the wrong one.
        fs::path target = dir_ / ("target_of_" + fs::path(f.name).filename().string());
        write_file(target, f.name);
        fs::last_write_time(target, start + f.age);
        fs::create_symlink(target, p);
      } else {
        write_file(p, f.name);
        // Writing a file stamps it with the current time, so the wanted age has to be set
        // afterwards.
        fs::last_write_time(p, start + f.age);
      }
    }
  }

  TempDir dir_;
};

TEST_F(CollectArtifacts, TakesTheNewestMatchingOutputOfEachKindSinceTheStart) {
  const pipeline::Pipeline* gvhmr = &pipeline::kGvhmr;
  const pipeline::Pipeline* sam = &pipeline::kSam3dBody;
  const pipeline::Pipeline* mask = &pipeline::kMask;
  const std::vector<Case> cases = {
      {"newer of two meshes",
       gvhmr,
       {{"smpl_anim_00001_.glb", 1s}, {"smpl_anim_00002_.glb", 2s}},
       {{ArtifactKind::Glb, "mesh.glb", "smpl_anim_00002_.glb"}}},
      {"older than the start",
       gvhmr,
       {{"smpl_anim_00001_.glb", -1s}},
       {}},
      {"one nanosecond before the start",
       gvhmr,
       {{"smpl_anim_00001_.glb", -1ns}},
       {}},
      {"exactly at the start",
       gvhmr,
       {{"smpl_anim_00001_.glb", 0ns}},
       {{ArtifactKind::Glb, "mesh.glb", "smpl_anim_00001_.glb"}}},
      {"newer old file does not hide the run's own",
       gvhmr,
       {{"smpl_anim_00009_.glb", -5s}, {"smpl_anim_00010_.glb", 1s}},
       {{ArtifactKind::Glb, "mesh.glb", "smpl_anim_00010_.glb"}}},
      {"no extension",
       gvhmr,
       {{"smpl_anim_", 1s}},
       {{ArtifactKind::Glb, "mesh.bin", "smpl_anim_"}}},
      {"last extension only",
       gvhmr,
       {{"smpl_params_1.tar.npz", 1s}},
       {{ArtifactKind::SmplParamsNpz, "smpl_params.npz", "smpl_params_1.tar.npz"}}},
      {"subfolders are not searched",
       gvhmr,
       {{"sub/smpl_anim_00001_.glb", 1s}},
       {}},
      {"symbolic links never count",
       gvhmr,
       {{"smpl_anim_00002_.glb", 2s, true}, {"smpl_anim_00001_.glb", 1s}},
       {{ArtifactKind::Glb, "mesh.glb", "smpl_anim_00001_.glb"}}},
      {"parameters newer than the mesh come first",
       gvhmr,
       {{"smpl_anim_00001_.glb", 1s}, {"smpl_params_00001_.npz", 2s}},
       {{ArtifactKind::SmplParamsNpz, "smpl_params.npz", "smpl_params_00001_.npz"},
        {ArtifactKind::Glb, "mesh.glb", "smpl_anim_00001_.glb"}}},
      {"gvhmr ignores preview3d_",
       gvhmr,
       {{"preview3d_00001_.glb", 1s}},
       {}},
      {"sam3dbody ignores smpl_anim_",
       sam,
       {{"smpl_anim_00001_.glb", 2s}, {"preview3d_00001_.glb", 1s}},
       {{ArtifactKind::Glb, "mesh.glb", "preview3d_00001_.glb"}}},
      {"prefixes are case-sensitive",
       sam,
       {{"Preview3D_00001_.glb", 1s}},
       {}},
      {"mask video",
       mask,
       {{"movelta_mask_00001.mp4", 1s}, {"movelta_mask_00001.png", -1s}},
       {{ArtifactKind::MaskVideo, "person_mask.mp4", "movelta_mask_00001.mp4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Leftovers would leak into the next case. The first case stamps smpl_anim_00002_.glb two
    // seconds after its start, and the second case begins well within those two seconds, so the
    // file would still count as new where nothing is expected.
    fs::remove_all(dir_.path() / "output");
    fs::remove_all(dir_.path() / "dest");
    // The start is read once from the file clock and every age is added to it. That makes the
    // cases at -1ns and 0ns exact, however long the writing takes: the first falls outside, the
    // second counts.
    const auto start = fs::file_time_type::clock::now();
    write_outputs(c.files, start);
    auto got = collect_artifacts(out(), start, c.pipeline->output_rules, dest());
    // A failed result has no list to look into, so the test stops here rather than going on to the
    // checks below.
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_EQ(got->size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ((*got)[i].kind, c.expected[i].kind);
      EXPECT_EQ((*got)[i].path, dest() / c.expected[i].stored);
      // The content tells which output was copied: for the newer of two meshes, mesh.glb must hold
      // the text "smpl_anim_00002_.glb".
      EXPECT_EQ(read_file(dest() / c.expected[i].stored), c.expected[i].source);
    }
    // Nothing in the output folder is moved or deleted.
    for (const auto& f : c.files) EXPECT_TRUE(fs::exists(fs::symlink_status(out() / f.name))) << f.name;
  }
}

// Six files share one modification time, so only the order of the listing can decide between them.
TEST_F(CollectArtifacts, EqualTimesPreferTheEntryListedLast) {
  const auto start = fs::file_time_type::clock::now();
  std::vector<OutputFile> files;
  for (int i = 0; i < 6; ++i) files.push_back({"smpl_anim_0000" + std::to_string(i) + "_.glb", 1s});
  write_outputs(files, start);
  std::string listed_last;
  // The order of a directory listing is up to the file system and need not follow the names, so
  // the test lists the folder itself and keeps the last name it sees instead of assuming number 5.
  for (const auto& e : fs::directory_iterator(out())) listed_last = e.path().filename().string();

  auto got = collect_artifacts(out(), start, pipeline::kGvhmr.output_rules, dest());
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(read_file(dest() / "mesh.glb"), listed_last);
}

TEST_F(CollectArtifacts, ReplacesAnEarlierCopyInTheDestination) {
  const auto start = fs::file_time_type::clock::now();
  write_outputs({{"preview3d_00001_.glb", 1s}}, start);
  // A copy from an earlier collection must neither make this one fail nor survive it.
  write_file(dest() / "mesh.glb", "stale");
  auto got = collect_artifacts(out(), start, pipeline::kSam3dBody.output_rules, dest());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(read_file(dest() / "mesh.glb"), "preview3d_00001_.glb");
}

// A folder that cannot be listed is an error, unlike one that merely holds no match, which gives
// an empty success.
TEST_F(CollectArtifacts, UnlistableOutputFolderNamesIt) {
  const fs::path missing = dir_ / "no-such-output";
  auto got = collect_artifacts(missing, fs::file_time_type::clock::now(), pipeline::kGvhmr.output_rules,
                               dest());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), BackendError::Kind::Other);
  EXPECT_EQ(got.error().to_string(), "output dir " + missing.string() + ": " + os_error_text(ENOENT));
}

// The collection does not create a missing destination. The message names the output, the intended
// copy and then the path that failed, which here is the folder and not mesh.glb.
TEST_F(CollectArtifacts, ACopyThatFailsNamesTheFileAndWhy) {
  const auto start = fs::file_time_type::clock::now();
  write_outputs({{"smpl_anim_00001_.glb", 1s}}, start);
  auto got = collect_artifacts(out(), start, pipeline::kGvhmr.output_rules, dir_ / "no" / "dest");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "cannot copy " + (out() / "smpl_anim_00001_.glb").string() + " to " +
                                         (dir_ / "no" / "dest" / "mesh.glb").string() + ": " +
                                         (dir_ / "no" / "dest").string() + ": " + os_error_text(ENOENT));
}

TEST_F(CollectArtifacts, AFullDiskLeavesNoPartOfTheResultAndSaysSo) {
  // The copy wrote straight to mesh.glb: a full disk left 299,008 of its
  // 443,348 bytes there, and the error said "Input/output error".
  const auto start = fs::file_time_type::clock::now();
  write_outputs({}, start);
  // At 256 KiB the output is four times what the 64 KiB destination holds, so the copy must run
  // out of room partway.
  write_file(out() / "smpl_anim_00001_.glb", std::string(256 * 1024, 'g'));
  fs::last_write_time(out() / "smpl_anim_00001_.glb", start + 1s);
  // The destination is a small file system of its own, in a mount
  // namespace of the child that runs the collection.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  // The statement runs in a child process, so the mount vanishes with it, and making the mounts
  // private first keeps the small file system out of the parent's view. The exit code tells the
  // endings apart: 0 for an error with an empty destination, 1 for an unexpected success, 2 for a
  // file left behind, 4 for no mount. The error goes to stderr because that is what the pattern is
  // matched against.
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dest().c_str(), "tmpfs", 0, "size=64k") != 0) {
          std::fprintf(stderr, "no mount namespace here: %s\n", std::strerror(errno));
          std::_Exit(4);
        }
        auto got = collect_artifacts(out(), start, pipeline::kGvhmr.output_rules, dest());
        if (got.ok()) std::_Exit(1);
        std::error_code ec;
        const bool nothing_left = fs::is_empty(dest(), ec);
        std::fprintf(stderr, "%s%s\n", got.error().to_string().c_str(), nothing_left ? "" : " (a file was left)");
        std::_Exit(nothing_left ? 0 : 2);
      },
      ::testing::ExitedWithCode(0),
      "cannot copy .*smpl_anim_00001_.glb to .*mesh.glb: .*mesh.glb: No space left on device \\(os error 28\\)\n");
}

// The unreadable file is the newer one, so it is the first choice, and the collection must fall
// back to the file a second older instead of failing.
TEST_F(CollectArtifacts, AnUnreadableOutputIsPassedOverForTheNextOne) {
  const auto start = fs::file_time_type::clock::now();
  write_outputs({{"smpl_anim_00001_.glb", 1s}, {"smpl_anim_00002_.glb", 2s}}, start);
  fs::permissions(out() / "smpl_anim_00002_.glb", fs::perms::none);
  // The child may give up root before it collects, and must then still be able to pass through the
  // temporary folder and write into the destination. It drops the group before the user, since it
  // could no longer change its group afterwards.
  fs::permissions(dir_.path(), fs::perms::all);
  fs::permissions(dest(), fs::perms::all);
  // Root reads any file: the collection runs as an unprivileged user then.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        auto got = collect_artifacts(out(), start, pipeline::kGvhmr.output_rules, dest());
        if (!got.ok()) {
          // Exit code 1 means the collection failed, 2 that it took the wrong files, and 3 that
          // the child could not change its user. The text says why in the first case.
          std::fprintf(stderr, "failed: %s\n", got.error().to_string().c_str());
          std::_Exit(1);
        }
        std::_Exit(got->size() == 1 && read_file(dest() / "mesh.glb") == "smpl_anim_00001_.glb" ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// The stem comes from the kind and the extension from the source's last dot. A name without a
// usable extension gets "bin", which includes one whose extension is not valid UTF-8, as in the
// last case.
TEST(StoredName, ExtensionRules) {
  struct Case {
    ArtifactKind kind;
    const char* source;
    const char* stored;
  } cases[] = {
      {ArtifactKind::Glb, "smpl_anim_00001_.glb", "mesh.glb"},
      {ArtifactKind::Glb, "preview3d", "mesh.bin"},
      {ArtifactKind::Glb, ".glb", "mesh.bin"},  // only a leading dot: no extension
      {ArtifactKind::Glb, "..glb", "mesh.glb"},
      {ArtifactKind::SmplParamsNpz, "smpl_params_1.npz", "smpl_params.npz"},
      {ArtifactKind::MaskVideo, "movelta_mask_00001.mp4", "person_mask.mp4"},
      {ArtifactKind::MaskVideo, "movelta_mask.\xff\xfe", "person_mask.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_name(c.kind, c.source), c.stored) << c.source;
}

TEST(OutputDir, InsideTheWorkspacesRepository) {
  TempDir ws;
  EXPECT_EQ(output_dir(ws.path()), ws.path() / "ComfyUI" / "output");
  // An empty main.py is enough: its presence makes the workspace itself count as the repository,
  // and the ComfyUI level drops out of the path.
  write_file(ws / "main.py", "");
  EXPECT_EQ(output_dir(ws.path()), ws.path() / "output");
}

TEST(CheckGlb, CountsTheFramesOfTheBodysAnimation) {
  // A job's message says how many frames it made: the keys of the longest
  // channel, read from the accessors' counts.
  testing::GlbModel two_clips = testing::smpl_like_model(12, 30, 4);
  // The clips have 12 and 40 keys, with the longer one second, so 40 is neither the first clip's
  // count nor the sum of 52.
  two_clips.clips.push_back(testing::smpl_like_model(40, 30, 4).clips.front());
  // Adds a scene whose only root is node 0. The model is taken by value, so the caller's own stays
  // as it was.
  auto in_a_scene = [](testing::RawGlb raw) {
    raw.json["scenes"] = {{{"nodes", {0}}}};
    return raw;
  };
  testing::RawGlb nowhere = in_a_scene(testing::raw_glb({0.0f, 0.5f}));
  // Left alone, this model would count two frames, for its keys at 0.0 and 0.5. With its times out
  // of reach it must count none.
  nowhere.json["animations"][0]["samplers"][0]["input"] = 9;  // names no accessor
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t frames;
  } cases[] = {
      {"an empty scene", testing::empty_scene_glb(), 0},
      {"one joint with three keys", in_a_scene(testing::raw_glb({0.0f, 0.5f, 1.0f})).bytes(), 3},
      {"an SMPL body of 121 frames", testing::glb_bytes(testing::smpl_like_model(121, 30, 4)), 121},
      {"two clips, the longer counts", testing::glb_bytes(two_clips), 40},
      {"a sampler whose times are nowhere", nowhere.bytes(), 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "mesh.glb", c.bytes);
    auto body = check_glb(dir / "mesh.glb");
    // A count of zero is not an error: the empty scene and the sampler without times must both
    // pass the check.
    ASSERT_TRUE(body.ok()) << body.error().to_string();
    EXPECT_EQ(body->frames, c.frames);
  }
}

}  // namespace
}  // namespace movelta
