// A batch over several ComfyUI servers: the wall time of 8 short jobs on two
// real ComfyUI servers against the same 8 on one of them (the baseline,
// measured in the same run), and what fetching a job's outputs over HTTP
// (/history, then /view) costs against copying them from a local output
// folder.
//
// The servers run the test stand-in nodes, whose predicting node sleeps a
// fixed time (20 s unless given as the first argument), as a GPU server's
// work outweighs what a job costs this machine: on a machine of few cores
// the ratio then measures the dispatching more than the CPU that the jobs'
// comfy-cli processes and the two servers share. What each job costs
// besides that sleep is printed too. Needs MOVELTA_REALRT_DIR (a runtime
// assembled by ../shared/realrt/assemble); without it prints why and does
// nothing.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/process.h"
#include "backend/jobs/artifacts.h"
#include "backend/jobs/jobs.h"
#include "backend/runtime/comfy_server.h"
#include "backend/runtime/http.h"
#include "bench/realrt_server.h"
#include "bench/timing.h"
#include "tests/support/server_process.h"
#include "tests/support/test_support.h"
#include "tests/support/realrt_dir.h"

namespace {

using namespace movelta;
using bench::Clock;
using bench::median;
using bench::ms_since;

constexpr int kJobs = 8;
constexpr int kFetches = 20;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "server_batch_bench: %s\n", why.c_str());
  std::exit(1);
}

struct Batch {
  double wall_ms = 0;
  // The CPU time of the child processes that ended during the batch (the
  // comfy-cli runs: the servers end only after the last batch).
  double children_cpu_s = 0;
};

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs `count` jobs of `video` on a manager over `servers`: the batch's wall
// time from the first submission to the last job's end, and its children's CPU.
Batch run_batch(const AppConfig& config, const std::vector<ComfyServerAddress>& servers, const fs::path& video,
                 int count) {
  struct Ended {
    std::mutex mutex;
    std::condition_variable cv;
    std::set<std::string> ids;
  };
  auto ended = std::make_shared<Ended>();
  auto manager = JobManager::create(config, servers)->on_event([ended](const ProgressEvent& e) {
    if (!is_finished(e.status)) return;
    std::lock_guard lock(ended->mutex);
    ended->ids.insert(e.job_id);
    ended->cv.notify_all();
  });
  const double cpu_before = children_cpu_seconds();
  const auto start = Clock::now();
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    auto id = manager->submit(video, Engine::Sam3dBody);
    if (!id) die(id.error().to_string());
    ids.push_back(*id);
  }
  {
    std::unique_lock lock(ended->mutex);
    ended->cv.wait(lock, [&] { return ended->ids.size() == ids.size(); });
  }
  const Batch batch{ms_since(start), children_cpu_seconds() - cpu_before};
  for (const auto& id : ids) {
    auto job = manager->status(id);
    if (!job || job->status != JobStatus::Completed) die(id + " did not complete: " + (job ? job->message : ""));
  }
  return batch;
}

}  // namespace

int main(int argc, char** argv) {
  const auto realrt_dir = movelta::testing::realrt_dir();
  if (!realrt_dir) {
    std::puts("server_batch_bench: skipped: MOVELTA_REALRT_DIR names no assembled runtime (../shared/realrt/assemble DIR)");
    return 0;
  }
  const double node_seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  const fs::path realrt = *realrt_dir;
  std::string tmpl = (fs::temp_directory_path() / "movelta-server-batch-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("cannot make a temporary folder");
  const fs::path root = tmpl;
  // comfy-cli keeps its state under HOME.
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::unsetenv("VIRTUAL_ENV");
  ::unsetenv("CONDA_PREFIX");
  const fs::path clips = root / "clips";
  auto first = bench::start_standin_server(realrt, root / "first", clips, node_seconds, die);
  auto second = bench::start_standin_server(realrt, root / "second", clips, node_seconds, die);
  const ComfyServerAddress a = parse_comfy_server_url(first->url).value();
  const ComfyServerAddress b = parse_comfy_server_url(second->url).value();

  AppConfig config = AppConfig::for_data_dir(root / "Movelta");
  fs::create_directories(config.data_dir / "bin");
  fs::create_symlink(realrt / "bin" / "comfy", config.data_dir / "bin" / "comfy");
  config.comfy_cli = config.data_dir / "bin" / "comfy";
  const fs::path video = clips / "person_25fps.mp4";

  // A first job on each server loads its nodes and fills its caches.
  run_batch(config, {a}, video, 1);
  run_batch(config, {b}, video, 1);
  const Batch one = run_batch(config, {a}, video, kJobs);
  const Batch two = run_batch(config, {a, b}, video, kJobs);

  // The outputs of the last prompt on the first server, fetched as a job
  // fetches them, against copying the same file out of that server's folder.
  auto latest = http_get(first->url + "/history?max_items=1", std::chrono::seconds(30));
  if (!latest || latest->status != 200) die("no history from " + first->url);
  const std::string prompt_id = nlohmann::json::parse(latest->body).begin().key();
  const auto rules = pipeline::kSam3dBody.output_rules;
  const ComfyServer server(a);
  const fs::path fetched = root / "fetched", copied = root / "copied";
  fs::create_directories(fetched);
  fs::create_directories(copied);
  std::vector<double> over_http, from_folder;
  std::uintmax_t bytes = 0;
  for (int i = 0; i < kFetches; ++i) {
    auto start = Clock::now();
    auto got = fetch_artifacts(server, prompt_id, rules, fetched);
    over_http.push_back(ms_since(start));
    if (!got || got->empty()) die("fetching " + prompt_id + ": " + (got ? "no file" : got.error().to_string()));
    start = Clock::now();
    auto local = collect_artifacts(root / "first" / "output", fs::file_time_type::min(), rules, copied);
    from_folder.push_back(ms_since(start));
    if (!local || local->empty()) die("copying from the output folder: " + (local ? "no file" : local.error().to_string()));
    bytes = fs::file_size(got->front().path);
  }

  std::printf("server_batch_bench: %d SAM 3D Body jobs on real ComfyUI servers, stand-in nodes "
              "(the predicting node sleeps %.1f s)\n", kJobs, node_seconds);
  std::printf("  baseline, one server:  %6.1f s   (comfy-cli's CPU per job %.1f s)\n", one.wall_ms / 1000,
              one.children_cpu_s / kJobs);
  std::printf("  two servers:           %6.1f s   (comfy-cli's CPU per job %.1f s)   ratio two/one %.2f (target <= 0.6)\n",
              two.wall_ms / 1000, two.children_cpu_s / kJobs, two.wall_ms / one.wall_ms);
  // One server runs a job at a time; two run two at once.
  std::printf("  time per job besides the sleep: one server %.1f s, two servers %.1f s "
              "(two jobs at once share this machine's %ld cores)\n",
              one.wall_ms / 1000 / kJobs - node_seconds, two.wall_ms / 1000 / (kJobs / 2) - node_seconds,
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("fetching a job's outputs (a %.1f KB mesh), median of %d:\n", static_cast<double>(bytes) / 1024, kFetches);
  std::printf("  baseline, copied from the local output folder:  %7.2f ms\n", median(from_folder));
  std::printf("  over HTTP (/history, then /view):                %7.2f ms   overhead %.2f ms per job\n",
              median(over_http), median(over_http) - median(from_folder));

  first.reset();
  second.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
