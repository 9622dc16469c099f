// What the job engine reads of a video file itself (FFmpeg's libavformat).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace movelta {

namespace fs = std::filesystem;

// The frame rate the workflows are given for a video: the average rate of
// its first video stream, rounded, within 1..120. None when the file cannot
// be read as a video or gives no rate.
std::optional<int> video_frame_rate(const fs::path& video);

// What a job knows of its video before it runs: the frame rate above and
// the number of frames of the same stream (as its container counts them,
// else its duration times its rate), by which this machine's past runs
// tell how long the next one takes. Each none when it cannot be read.
struct VideoInfo {
  std::optional<int> frame_rate;
  std::optional<std::int64_t> frames;
};
VideoInfo video_info(const fs::path& video);

// Why a file is no video Movelta can take, none when it is one: libavformat
// must read it as QuickTime/MP4 (the MP4, MOV and M4V files the workflows'
// loaders and the window's player take) and find a picture stream in it.
// The reason is libavformat's own ("Invalid data found when processing
// input", "Permission denied"), or what the file holds instead ("it holds
// no video stream", "it is AVI (Audio Video Interleaved), not MP4, MOV or
// M4V").
std::optional<std::string> unreadable_video_reason(const fs::path& video);

// The rate the workflows use when the video gives none.
inline constexpr int kDefaultFrameRate = 30;

}  // namespace movelta
