// What the job engine reads of a video file itself (FFmpeg's libavformat).
#pragma once

#include <filesystem>
#include <optional>

namespace movelta {

namespace fs = std::filesystem;

// The frame rate the workflows are given for a video: the average rate of
// its first video stream, rounded, within 1..120. None when the file cannot
// be read as a video or gives no rate.
std::optional<int> video_frame_rate(const fs::path& video);

// The rate the workflows use when the video gives none.
inline constexpr int kDefaultFrameRate = 30;

}  // namespace movelta
