// The frame rate the workflows are given and the frame count past runs are
// measured by, read from real video files.
#include "backend/jobs/video.h"

#include <gtest/gtest.h>

#include "backend/core/process.h"
#include "tests/support/test_support.h"

namespace movelta {
namespace {

using namespace movelta::testing;

// A short clip made by ffmpeg at the given rate.
std::optional<fs::path> clip(const TempDir& dir, const std::string& name, const std::string& rate) {
  fs::path out = dir / name;
  // Asks for 12 frames, the count the VideoInfo test expects back. Empty means the clip could not
  // be made, and callers then skip.
  if (!make_clip(out, rate, 12)) return std::nullopt;
  return out;
}

// The fractional rates show the rounding: 30000/1001 is about 29.97 and gives 30, 24000/1001 is
// about 23.98 and gives 24. The limits show in 240, which is held to 120, and in one frame every
// two seconds, which gives 1 and never 0.
TEST(VideoFrameRate, TheAverageRateRoundedWithinOneTo120) {
  TempDir dir;
  struct Case {
    std::string name, rate;
    int fps;
  } cases[] = {
      {"phone.mp4", "30", 30},      {"pal.mov", "25", 25},        {"fast.m4v", "60", 60},
      {"ntsc.mp4", "30000/1001", 30}, {"film.mp4", "24000/1001", 24}, {"slow motion.mov", "240", 120},
      {"time lapse.mp4", "1/2", 1}, {"clip.mkv", "50", 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto video = clip(dir, c.name, c.rate);
    // A skip returns from the test at once, so the remaining cases are not tried either.
    if (!video) GTEST_SKIP() << "ffmpeg cannot make test clips here";
    EXPECT_EQ(video_frame_rate(*video), c.fps);
  }
}

TEST(VideoInfo, FramesAsTheContainerCountsThemOrFromTheDuration) {
  // A Matroska file keeps no frame count: its duration at its rate gives it.
  TempDir dir;
  // For the Matroska clip, 12 frames at 50 a second last 0.24 s, and 0.24 × 50 gives the 12 back.
  struct Case {
    std::string name, rate;
  } cases[] = {{"phone.mp4", "30"}, {"pal.mov", "25"}, {"ntsc.mp4", "30000/1001"}, {"clip.mkv", "50"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto video = clip(dir, c.name, c.rate);
    if (!video) GTEST_SKIP() << "ffmpeg cannot make test clips here";
    EXPECT_EQ(video_info(*video).frames, 12);
    EXPECT_EQ(video_info(*video).frame_rate, video_frame_rate(*video));
  }
}

TEST(VideoFrameRate, NoneForWhatIsNoVideo) {
  TempDir dir;
  write_file(dir / "notes.mp4", std::string(100000, 'v'));
  write_file(dir / "empty.mov", "");
  // Text under a video name, an empty file, a missing one and a directory all give no value, not
  // an error or a zero.
  for (const fs::path& p : {dir / "notes.mp4", dir / "empty.mov", dir / "missing.mp4", dir.path()}) {
    EXPECT_EQ(video_frame_rate(p), std::nullopt) << p;
    EXPECT_EQ(video_info(p).frames, std::nullopt) << p;
  }
}

TEST(UnreadableVideoReason, NoneForAVideoElseLibavformatsReason) {
  TempDir dir;
  ASSERT_TRUE(make_clip(dir / "clip.mp4", "30", 6)) << "ffmpeg makes the test clips";
  const std::string mp4 = read_file(dir / "clip.mp4");
  // A name says nothing: the bytes do.
  for (const char* name : {"phone.mp4", "Take 2.MOV", "phone.m4v", "renamed.avi", "no extension"}) {
    // The same MP4 bytes go under each name, so a misleading extension or none at all must make no
    // difference.
    write_file(dir / name, mp4);
    EXPECT_EQ(unreadable_video_reason(dir / name), std::nullopt) << name;
  }
  ASSERT_TRUE(make_clip(dir / "clip.avi", "30", 6));
  ASSERT_TRUE(make_clip(dir / "clip.mkv", "30", 6));
  // A sound-only clip: the container is an accepted one, but there is no picture in it.
  ASSERT_TRUE(run_capture(Command("ffmpeg", {"-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=0.2", "-f",
                                             "mp4", (dir / "song.mp4").string()}))
                  ->status.success());
  write_file(dir / "notes.mp4", "a shopping list, not a video\n");
  write_file(dir / "notes.txt", "a shopping list, not a video\n");
  write_file(dir / "empty.mov", "");
  // Half the bytes: it starts out as a real MP4 but breaks off.
  write_file(dir / "cut.mp4", mp4.substr(0, mp4.size() / 2));
  // The reasons come from three checks: the file cannot be opened or parsed, it opens but has no
  // video stream, or it is a readable video in a container that is not accepted, which the text
  // then names.
  struct Case {
    const char* name;
    std::string reason;
  } cases[] = {
      {"notes.mp4", "Invalid data found when processing input"},
      {"notes.txt", "Invalid data found when processing input"},
      {"empty.mov", "Invalid data found when processing input"},
      {"cut.mp4", "Invalid data found when processing input"},
      {"missing.mp4", "No such file or directory"},
      {"song.mp4", "it holds no video stream"},
      {"clip.avi", "it is AVI (Audio Video Interleaved), not MP4, MOV or M4V"},
      {"clip.mkv", "it is Matroska / WebM, not MP4, MOV or M4V"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unreadable_video_reason(dir / c.name), c.reason) << c.name;
  }
}

}  // namespace
}  // namespace movelta
