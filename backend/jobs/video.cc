#include "backend/jobs/video.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/version_major.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "backend/core/dynamic_library.h"

namespace movelta {

namespace {

// libavformat is loaded the first time a video is read: with the codecs and
// protocols it links it brings about seventy libraries into the process.
struct Libavformat {
  decltype(&av_log_set_level) log_set_level = nullptr;  // libavutil's, found through libavformat
  decltype(&av_strerror) strerror = nullptr;             // libavutil's too
  decltype(&av_find_input_format) find_input_format = nullptr;
  decltype(&avformat_open_input) open_input = nullptr;
  decltype(&avformat_find_stream_info) find_stream_info = nullptr;
  decltype(&av_find_best_stream) find_best_stream = nullptr;
  decltype(&avformat_close_input) close_input = nullptr;
};

// Why the library could not be loaded, once it was tried.
std::string& load_error() {
  static std::string error;
  return error;
}

// The library's functions, or null when it cannot be loaded (the reason
// goes to stderr, once).
const Libavformat* libavformat() {
  static const Libavformat* loaded = []() -> const Libavformat* {
    static DynamicLibrary library;
    static Libavformat lib;
    std::string error;
#ifdef MOVELTA_LIBAVFORMAT_DIR
    const std::string file = MOVELTA_LIBAVFORMAT_DIR "/" + library_file("libavformat", LIBAVFORMAT_VERSION_MAJOR);
#else
    const std::string file = library_file("libavformat", LIBAVFORMAT_VERSION_MAJOR);
#endif
    bool ok = library.open(file, error) &&
              library.bind(lib.log_set_level, "av_log_set_level", error) &&
              library.bind(lib.strerror, "av_strerror", error) &&
              library.bind(lib.find_input_format, "av_find_input_format", error) &&
              library.bind(lib.open_input, "avformat_open_input", error) &&
              library.bind(lib.find_stream_info, "avformat_find_stream_info", error) &&
              library.bind(lib.find_best_stream, "av_find_best_stream", error) &&
              library.bind(lib.close_input, "avformat_close_input", error);
    if (!ok) {
      std::fprintf(stderr, "movelta: videos' frame rates cannot be read: %s\n", error.c_str());
      load_error() = error;
      return nullptr;
    }
    // FFmpeg's own messages about odd files would land on our stderr.
    lib.log_set_level(AV_LOG_QUIET);
    return &lib;
  }();
  return loaded;
}

// A video file open in libavformat, closed with this object.
class OpenVideo {
 public:
  // Opens `video`: the videos Movelta takes are QuickTime/MP4 files, and
  // naming their demuxer spares a search through every format for a file
  // that is none of them. `error()` says when it could not be opened.
  OpenVideo(const Libavformat& av, const fs::path& video) : av_(av) {
    std::string ext = video.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const AVInputFormat* format = nullptr;
    if (ext == ".mp4" || ext == ".mov" || ext == ".m4v") format = av.find_input_format("mov");
    error_ = av.open_input(&ctx_, video.c_str(), format, nullptr);
    if (error_ != 0) ctx_ = nullptr;
  }
  ~OpenVideo() {
    if (ctx_) av_.close_input(&ctx_);
  }
  OpenVideo(const OpenVideo&) = delete;
  OpenVideo& operator=(const OpenVideo&) = delete;

  // libavformat's error code of the opening; 0 when it is open.
  int error() const { return error_; }
  AVFormatContext* get() const { return ctx_; }
  // The first video stream once the streams were read (find_stream_info):
  // its index, or libavformat's error code.
  int best_video_stream() const { return av_.find_best_stream(ctx_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0); }

 private:
  const Libavformat& av_;
  AVFormatContext* ctx_ = nullptr;
  int error_ = 0;
};

// libavformat's text for one of its error codes.
std::string error_text(const Libavformat& av, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av.strerror(code, text, sizeof text) < 0) return "libavformat error " + std::to_string(code);
  return text;
}

}  // namespace

std::optional<int> video_frame_rate(const fs::path& video) { return video_info(video).frame_rate; }

std::optional<std::string> unreadable_video_reason(const fs::path& video) {
  const Libavformat* av = libavformat();
  if (!av) return "libavformat cannot be loaded: " + load_error();
  OpenVideo file(*av, video);
  if (file.error() != 0) return error_text(*av, file.error());
  // A file probed as another format: the workflows' loaders and the
  // window's player take QuickTime/MP4 only.
  const AVInputFormat* format = file.get()->iformat;
  if (format && std::string_view(format->name).find("mp4") == std::string_view::npos) {
    return std::string("it is ") + (format->long_name ? format->long_name : format->name) + ", not MP4, MOV or M4V";
  }
  if (int read = av->find_stream_info(file.get(), nullptr); read < 0) return error_text(*av, read);
  const int index = file.best_video_stream();
  // A cover picture is a video stream of a single frame.
  if (index < 0 || (file.get()->streams[index]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
    return "it holds no video stream";
  }
  return std::nullopt;
}

VideoInfo video_info(const fs::path& video) {
  const Libavformat* av = libavformat();
  if (!av) return {};
  OpenVideo file(*av, video);
  if (file.error() != 0) return {};
  AVFormatContext* ctx = file.get();
  VideoInfo info;
  if (av->find_stream_info(ctx, nullptr) >= 0) {
    int index = file.best_video_stream();
    if (index >= 0) {
      const AVStream* stream = ctx->streams[index];
      AVRational r = stream->avg_frame_rate;
      if (r.num <= 0 || r.den <= 0) r = stream->r_frame_rate;
      const bool has_rate = r.num > 0 && r.den > 0;
      if (has_rate) {
        double fps = std::round(av_q2d(r));
        info.frame_rate = static_cast<int>(std::clamp(fps, 1.0, 120.0));
      }
      if (stream->nb_frames > 0) {
        info.frames = stream->nb_frames;
      } else if (has_rate) {
        // The stream's own duration, else the file's (Matroska keeps only that).
        double seconds = 0;
        if (stream->duration > 0 && stream->time_base.den > 0) {
          seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
        } else if (ctx->duration > 0) {
          seconds = static_cast<double>(ctx->duration) / AV_TIME_BASE;
        }
        if (const double frames = std::round(seconds * av_q2d(r)); frames >= 1) info.frames = static_cast<std::int64_t>(frames);
      }
    }
  }
  return info;
}

}  // namespace movelta
