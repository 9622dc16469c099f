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
  if (!make_clip(out, rate, 12)) return std::nullopt;
  return out;
}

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
    if (!video) GTEST_SKIP() << "ffmpeg cannot make test clips here";
    EXPECT_EQ(video_frame_rate(*video), c.fps);
  }
}

TEST(VideoInfo, FramesAsTheContainerCountsThemOrFromTheDuration) {
  // A Matroska file keeps no frame count: its duration at its rate gives it.
  TempDir dir;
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
  for (const fs::path& p : {dir / "notes.mp4", dir / "empty.mov", dir / "missing.mp4", dir.path()}) {
    EXPECT_EQ(video_frame_rate(p), std::nullopt) << p;
    EXPECT_EQ(video_info(p).frames, std::nullopt) << p;
  }
}

}  // namespace
}  // namespace movelta
