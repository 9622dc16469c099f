// What putting a job's video where its server reads it costs:
//
//   build/bench/video_input_bench [MiB] [runs]
//
// - for the local server: the copy into its input folder (a clone where the
//   file system shares blocks, else an in-kernel copy) against `cp` of the
//   same file to the same folder, interleaved, medians of the runs (target:
//   at most 1.2× cp);
// - for a server elsewhere: the streamed upload to the server double on
//   loopback, its time, and how much this process's peak memory grew over
//   its idle peak (target: at most 64 MiB, whatever the video's size).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "backend/core/process.h"
#include "backend/jobs/inputs.h"
#include "backend/runtime/comfy_server.h"
#include "bench/timing.h"
#include "tests/support/server_process.h"
#include "tests/support/test_support.h"

using namespace movelta;
using namespace movelta::bench;

namespace {

double peak_rss_mib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  testing::TempDir dir;
  const fs::path video = dir / "dance.mp4";
  {
    std::ofstream out(video, std::ios::binary);
    std::string block(std::size_t{1} << 20, '\0');
    for (long i = 0; i < mib; ++i) {
      for (std::size_t k = 0; k < block.size(); k += 4096) block[k] = static_cast<char>(i + k);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const fs::path workspace = dir / "comfy";
  const fs::path input = input_dir(workspace);
  fs::create_directories(input);

  // Each copy starts as a job's does: no file of that name to replace, and
  // nothing of the last copy still being written back to the disk (the
  // kernel makes an unlink wait for that: copies back to back measured
  // mostly each other's write-back).
  auto settle = [&] {
    for (const char* name : {"dance.mp4", "by-cp.mp4"}) fs::remove(input / name);
    ::sync();
  };
  std::vector<double> placed, copied;
  for (int r = 0; r < runs; ++r) {
    settle();
    auto t = Clock::now();
    auto name = place_input(workspace, video);
    placed.push_back(ms_since(t));
    if (!name) {
      std::fprintf(stderr, "placing failed: %s\n", name.error().to_string().c_str());
      return 1;
    }
    settle();
    t = Clock::now();
    auto cp = run_capture(Command("cp", {video.string(), (input / "by-cp.mp4").string()}));
    copied.push_back(ms_since(t));
    if (!cp || !cp->status.success()) {
      std::fprintf(stderr, "cp failed\n");
      return 1;
    }
  }
  const double place_ms = median(placed), cp_ms = median(copied);
  std::printf("video_input_bench: a %ld MiB video, medians of %d runs\n", mib, runs);
  std::printf("  into the local server's input folder: %8.1f ms\n", place_ms);
  std::printf("  baseline, cp to the same folder:      %8.1f ms  (ratio %.2f, target <= 1.2)\n", cp_ms,
              place_ms / cp_ms);

  testing::FakeTools fakes;
  fs::create_directories(dir / "server");
  const std::uint16_t port = testing::free_port();
  testing::ServerProcess server;
  const std::string failure = server.start(
      Command(testing::FakeTools::tool("comfyui_server").string(),
              {"--port", std::to_string(port), "--", "--base-directory", (dir / "server").string()}),
      dir / "server.log", port, "/system_stats");
  if (!failure.empty()) {
    std::fprintf(stderr, "the server double did not start: %s\n", failure.c_str());
    return 1;
  }
  ComfyServer remote(parse_comfy_server_url(server.url).value());
  const double idle_mib = peak_rss_mib();
  const auto t = Clock::now();
  auto sent = remote.upload(video);
  const double upload_ms = ms_since(t);
  if (!sent) {
    std::fprintf(stderr, "the upload failed: %s\n", sent.error().to_string().c_str());
    return 1;
  }
  std::printf("  sent to a server elsewhere (loopback): %7.1f ms, this process's peak memory %+.1f MiB over its\n"
              "                                       idle peak of %.1f MiB (target <= +64)\n",
              upload_ms, peak_rss_mib() - idle_mib, idle_mib);
  return 0;
}
