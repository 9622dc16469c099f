#include "backend/jobs/video.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cctype>
#include <string>
#include <cmath>
#include <mutex>

namespace movelta {

std::optional<int> video_frame_rate(const fs::path& video) {
  // FFmpeg's own messages about odd files would land on our stderr.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

  // The videos Movelta takes are QuickTime/MP4 files: naming their demuxer
  // spares a search through every format for a file that is none of them.
  std::string ext = video.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const AVInputFormat* format = nullptr;
  if (ext == ".mp4" || ext == ".mov" || ext == ".m4v") format = av_find_input_format("mov");
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, video.c_str(), format, nullptr) != 0) return std::nullopt;
  std::optional<int> rate;
  if (avformat_find_stream_info(ctx, nullptr) >= 0) {
    int index = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index >= 0) {
      AVRational r = ctx->streams[index]->avg_frame_rate;
      if (r.num <= 0 || r.den <= 0) r = ctx->streams[index]->r_frame_rate;
      if (r.num > 0 && r.den > 0) {
        double fps = std::round(av_q2d(r));
        rate = static_cast<int>(std::clamp(fps, 1.0, 120.0));
      }
    }
  }
  avformat_close_input(&ctx);
  return rate;
}

}  // namespace movelta
