// What a whole job costs on a ComfyUI server already running, against the
// floor of the server's HTTP API:
//
//   MOVELTA_REALRT_DIR=build/realrt build/bench/job_http_bench [jobs]
//
// SAM 3D Body jobs through the job engine on a real ComfyUI with the
// stand-in nodes (the predicting node sleeps 0.05 s), each of a video of
// its own (the same clip, a few bytes after its end) so that the server
// runs every node; against the same by bare HTTP: the video uploaded, the
// filled graph posted, /history asked again at once until the prompt's
// record is there, its mesh fetched. Interleaved, medians (target: at most
// 1.2x the floor). Needs MOVELTA_REALRT_DIR (a runtime assembled by
// ../shared/realrt/assemble); without it prints why and does nothing.
#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/jobs/artifacts.h"
#include "backend/jobs/jobs.h"
#include "backend/jobs/pipeline/pipeline.h"
#include "backend/runtime/comfy_server.h"
#include "backend/runtime/http.h"
#include "bench/realrt_server.h"
#include "bench/timing.h"
#include "tests/support/realrt_dir.h"

namespace {

using namespace movelta;
using bench::Clock;
using bench::median;
using bench::ms_since;
using Json = nlohmann::json;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "job_http_bench: %s\n", why.c_str());
  std::exit(1);
}

// The clip with `mark` after its end: another file to the server, the same
// frames to its nodes.
fs::path marked_copy(const fs::path& clip, const fs::path& dir, int mark) {
  const fs::path copy = dir / ("clip_" + std::to_string(mark) + ".mp4");
  fs::copy_file(clip, copy, fs::copy_options::overwrite_existing);
  std::ofstream(copy, std::ios::binary | std::ios::app) << "movelta-bench-" << mark;
  return copy;
}

// The floor: upload, prompt, /history polled without a pause, the mesh fetched.
void by_http(const ComfyServer& server, const fs::path& video, const fs::path& into) {
  auto name = server.upload(video);
  if (!name) die("upload: " + name.error().to_string());
  pipeline::WorkflowInputs inputs;
  inputs.video = *name;
  inputs.fps = 25;
  auto graph = pipeline::instantiate(pipeline::kSam3dBody, inputs);
  if (!graph) die("instantiate: " + graph.error().to_string());
  const std::string& url = server.address.url;
  auto queued = http_post_json(url + "/prompt", Json{{"prompt", *graph}}.dump(), server.timeout);
  if (!queued || queued->status != 200) die("POST /prompt failed");
  const std::string id = Json::parse(queued->body).at("prompt_id").get<std::string>();
  for (;;) {
    auto record = http_get(url + "/history/" + id, server.timeout);
    if (!record || record->status != 200) die("GET /history failed");
    if (record->body.size() > 2) break;
  }
  auto files = fetch_artifacts(server, id, pipeline::kSam3dBody.output_rules, into);
  if (!files || files->empty()) die("fetch: " + (files ? std::string("no file") : files.error().to_string()));
}

}  // namespace

int main(int argc, char** argv) {
  const auto realrt_dir = movelta::testing::realrt_dir();
  if (!realrt_dir) {
    std::puts("job_http_bench: skipped: MOVELTA_REALRT_DIR names no assembled runtime (../shared/realrt/assemble DIR)");
    return 0;
  }
  const int jobs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  const fs::path realrt = *realrt_dir;
  std::string tmpl = (fs::temp_directory_path() / "movelta-job-http-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("cannot make a temporary folder");
  const fs::path root = tmpl;
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  const fs::path clips = root / "clips", videos = root / "videos", fetched = root / "fetched";
  fs::create_directories(videos);
  fs::create_directories(fetched);
  auto server_process = bench::start_standin_server(realrt, root / "server", clips, 0.05, die);
  const ComfyServerAddress address = parse_comfy_server_url(server_process->url).value();
  const ComfyServer server(address);

  AppConfig config = AppConfig::for_data_dir(root / "Movelta");
  config.comfy_cli = realrt / "bin" / "comfy";
  struct Ended {
    std::mutex mutex;
    std::condition_variable cv;
    std::set<std::string> ids;
  };
  auto ended = std::make_shared<Ended>();
  auto manager = JobManager::create(config, {address})->on_event([ended](const ProgressEvent& e) {
    if (!is_finished(e.status)) return;
    std::lock_guard lock(ended->mutex);
    ended->ids.insert(e.job_id);
    ended->cv.notify_all();
  });
  auto job = [&](const fs::path& video) {
    auto id = manager->submit(video, Engine::Sam3dBody);
    if (!id) die(id.error().to_string());
    std::unique_lock lock(ended->mutex);
    ended->cv.wait(lock, [&] { return ended->ids.count(*id) > 0; });
    lock.unlock();
    auto done = manager->status(*id);
    if (!done || done->status != JobStatus::Completed) die(*id + " did not complete: " + (done ? done->message : ""));
  };

  const fs::path clip = clips / "person_25fps.mp4";
  // The first of each loads the nodes and opens the websocket.
  int mark = 0;
  job(marked_copy(clip, videos, mark++));
  by_http(server, marked_copy(clip, videos, mark++), fetched);
  std::vector<double> through_jobs, floor;
  for (int i = 0; i < jobs; ++i) {
    const fs::path a = marked_copy(clip, videos, mark++), b = marked_copy(clip, videos, mark++);
    auto start = Clock::now();
    job(a);
    through_jobs.push_back(ms_since(start));
    start = Clock::now();
    by_http(server, b, fetched);
    floor.push_back(ms_since(start));
  }
  const double j = median(through_jobs), f = median(floor);
  std::printf("job_http_bench: %d SAM 3D Body jobs on a running real ComfyUI, stand-in nodes "
              "(the predicting node sleeps 0.05 s), medians\n", jobs);
  std::printf("  baseline, upload + prompt + /history polled + mesh fetched by bare HTTP: %7.1f ms\n", f);
  std::printf("  a job through the job engine:                                          %7.1f ms   "
              "ratio %.2f (target <= 1.2)\n", j, j / f);
  server_process.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
