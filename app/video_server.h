// The jobs' source videos over HTTP, for the page's <video>. WebKitGTK plays
// no media from the app's own scheme (a movelta:// video never leaves
// readyState 0), while it plays the same file from a loopback HTTP server.
//
// The server listens on 127.0.0.1 only, on a port the system picks, from its
// first use on, and runs on its own thread with its own GMainContext, so a
// video streaming never holds up the window. Every URL carries a token drawn
// for this run (128 random bits), so no other program on the machine can
// fetch from it by guessing. It serves the video of a job that exists,
// found by the job's id, and nothing else: no path of a request names a file.
//
// Since any program on the machine can connect, with the token or without,
// the server bounds what connections cost it: it holds at most
// kMaxConnections at once (more wait in the system's queue, which is as long
// as the system allows, until one ends), closes a connection that has not
// sent a whole request within kIdleTimeout, and ends every connection with
// its answer. Its sockets are close-on-exec, so no program the app starts
// inherits them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/core/result.h"

namespace movelta {

namespace fs = std::filesystem;

class VideoServer {
 public:
  // Where a job's video is, or why there is none (an unknown job). Called on
  // the server's thread, for every request.
  using VideoLookup = std::function<Result<fs::path>(const std::string& job_id)>;

  // A page's <video> needs a connection or two at a time, one per seek in
  // flight; 64 leave room for several pages and for a burst of seeks.
  static constexpr size_t kMaxConnections = 64;
  // A media player sends its request as soon as it has connected.
  static constexpr std::chrono::seconds kIdleTimeout{5};

  explicit VideoServer(VideoLookup lookup);
  // Stops the server and ends its thread.
  ~VideoServer();
  VideoServer(const VideoServer&) = delete;
  VideoServer& operator=(const VideoServer&) = delete;

  // The URL of a job's video, "http://127.0.0.1:<port>/<token>/jobs/<id>/video";
  // the first call starts the server. The reason when it cannot start.
  Result<std::string> url_for(const std::string& job_id);

 private:
  struct Running;
  VideoLookup lookup_;
  std::mutex mutex_;
  std::unique_ptr<Running> running_;
};

// The Content-Type a video is served with, by its extension (any case):
// "video/mp4", "video/quicktime" for .mov, "video/x-m4v"; other files are
// "application/octet-stream".
std::string_view video_content_type(const fs::path& video);

}  // namespace movelta
