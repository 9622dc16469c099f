// Per-job orchestration overhead of the job engine: the wall time of a job
// (submission to its last event) minus the time its child processes take.
// The child time is the baseline: the very command lines the jobs ran
// (taken from the doubles' log), run again directly in the same run.
//
// Needs the doubles of comfy-cli and curl (built with the tests); the comfy
// double answers at once, so what remains is the engine's own cost.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/timing.h"
#include "backend/jobs/jobs.h"
#include "tests/support/glb_model.h"
#include "tests/support/test_support.h"
#include "backend/core/process.h"

#ifndef MOVELTA_FAKES_BIN_DIR
#error "job_overhead_bench needs the test doubles (configure with MOVELTA_BUILD_TESTS=ON)"
#endif

namespace {

using namespace movelta;
using bench::Clock;
using bench::median;
using bench::ms_since;
using Json = nlohmann::json;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

struct Done {
  std::mutex mutex;
  std::condition_variable cv;
  std::string last_finished;
};

struct Call {
  std::string tool;
  std::vector<std::string> argv;
};

std::vector<Call> read_log(const fs::path& log) {
  std::vector<Call> calls;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    Json e = Json::parse(line, nullptr, false);
    if (e.is_object()) calls.push_back({e["tool"], e["argv"].get<std::vector<std::string>>()});
  }
  return calls;
}

}  // namespace

int main() {
  const int jobs_per_engine = 20;
  char tmpl[] = "/tmp/movelta-job-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const fs::path fake_dir = root / "fake";
  fs::create_directories(fake_dir);
  const std::string bin = MOVELTA_FAKES_BIN_DIR;
  ::setenv("MOVELTA_FAKE_DIR", fake_dir.c_str(), 1);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

  // Runs that leave every output at once; the first job launches the server
  // double, on a port of this run's own, and the others reuse it.
  Json outputs = Json::array({{{"name", "movelta_mask_00001.mp4"}, {"content", "m"}, {"mtime_offset_s", 0.01}},
                              {{"name", "smpl_anim_00001_.glb"}, {"content", testing::empty_scene_glb()}, {"mtime_offset_s", 0.01}},
                              {{"name", "smpl_params_00001_.npz"}, {"content", "p"}, {"mtime_offset_s", 0.01}},
                              {{"name", "preview3d_00001_.glb"}, {"content", testing::empty_scene_glb()}, {"mtime_offset_s", 0.01}}});
  write(fake_dir / "comfy.json", Json{{"run", {{"outputs", outputs}}}}.dump());

  AppConfig config = AppConfig::for_data_dir(root / "data");
  config.comfy_cli = fs::path(bin) / "comfy";
  config.comfy_port = movelta::testing::free_port();
  movelta::testing::install_body_models(config.comfy_workspace);
  const fs::path video = root / "videos" / "walk.mp4";
  write(video, std::string(1 << 20, 'v'));

  auto done = std::make_shared<Done>();
  auto manager = JobManager::create(config)->on_event([done](const ProgressEvent& e) {
    if (is_finished(e.status)) {
      std::lock_guard lock(done->mutex);
      done->last_finished = e.job_id;
      done->cv.notify_all();
    }
  });
  auto run_job = [&](Engine engine) {
    auto id = manager->submit(video, engine);
    if (!id) {
      std::fprintf(stderr, "submit: %s\n", id.error().to_string().c_str());
      std::exit(1);
    }
    std::unique_lock lock(done->mutex);
    done->cv.wait(lock, [&] { return done->last_finished == *id; });
    lock.unlock();
    if (manager->status(*id)->status != JobStatus::Completed) {
      std::fprintf(stderr, "job failed: %s\n", manager->status(*id)->message.c_str());
      std::exit(1);
    }
  };

  // Baseline: right after each job, the same child command lines run
  // directly. Both start from an empty log, since the doubles read their log
  // on every call.
  const fs::path log = fake_dir / "log.jsonl";
  auto replay = [&]() {
    std::vector<Call> calls = read_log(log);
    fs::remove(log);
    const auto start = Clock::now();
    for (const Call& c : calls) {
      Command cmd(bin + "/" + c.tool, c.argv);
      auto out = run_capture(cmd);
      if (!out) {
        std::fprintf(stderr, "%s: %s\n", c.tool.c_str(), out.error().to_string().c_str());
        std::exit(1);
      }
    }
    const double ms = ms_since(start);
    fs::remove(log);
    return std::make_pair(ms, calls.size());
  };

  // Warm-up (also fills the mask cache).
  run_job(Engine::Gvhmr);
  run_job(Engine::Sam3dBody);
  fs::remove(log);

  std::vector<double> wall, children, overhead;
  size_t processes = 0;
  for (int i = 0; i < 2 * jobs_per_engine; ++i) {
    const auto start = Clock::now();
    run_job(i % 2 == 0 ? Engine::Gvhmr : Engine::Sam3dBody);
    wall.push_back(ms_since(start));
    auto [child_ms, count] = replay();
    children.push_back(child_ms);
    overhead.push_back(wall.back() - child_ms);
    processes += count;
  }
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("job_overhead_bench: %zu jobs (gvhmr with cached mask and sam3dbody, alternating), %zu child processes\n",
              wall.size(), processes);
  std::printf("  wall time per job:                  mean %7.2f ms, median %7.2f ms\n", mean(wall), median(wall));
  std::printf("  baseline, child processes per job:  mean %7.2f ms, median %7.2f ms (same command lines run directly)\n",
              mean(children), median(children));
  std::printf("  orchestration overhead per job:     mean %7.2f ms, median %7.2f ms (target <= 20 ms)\n",
              mean(overhead), median(overhead));

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
