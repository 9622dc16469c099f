// ensure_runtime on a complete runtime: the cost of the check that the
// runtime is all there, and the number of child processes it starts
// (target: none, and at most 5 ms per call). Baseline, measured in the same
// run: starting one child process (the cheapest thing a step could do).
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/provisioning/bootstrap.h"
#include "backend/provisioning/manifest.h"
#include "backend/core/process.h"

namespace fs = std::filesystem;
using namespace movelta;
using Clock = std::chrono::steady_clock;

namespace {

// Creates missing parent folders first, so callers can name deep paths in an empty tree. The
// unnamed stream closes at the end of its statement, so the content is on file before the mode
// changes. An existing file is overwritten.
void write_file(const fs::path& p, const std::string& content, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
  if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// A program that only records that it was started.
void counting_tool(const fs::path& p, const fs::path& counter) {
  write_file(p, "#!/bin/sh\necho \"$0\" >> '" + counter.string() + "'\n", true);
}

size_t lines(const fs::path& p) {
  std::ifstream in(p);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

// Times each call on its own. `runs` must be at least 1, and for an even count the upper of the
// two middle values is taken: with 2000 runs, index 1000 of the sorted times.
template <class F>
double median_us(int runs, F&& f) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

}  // namespace

int main() {
  // mkdtemp fills in the X's in place, so `root` can only be taken from the string after the call.
  std::string tmpl = (fs::temp_directory_path() / "movelta-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  const fs::path data = root / "data";
  const fs::path counter = root / "started.log";

  // Every outside program the bootstrap could start is a counting stand-in,
  // and PATH holds nothing else.
  const fs::path tools = root / "tools";
  for (const char* name : {"curl", "tar", "git", "uv", "comfy", "which"}) counting_tool(tools / name, counter);
  ::setenv("PATH", tools.c_str(), 1);
  counting_tool(data / "bin" / "comfy", counter);
  counting_tool(data / "bin" / "uv", counter);
  const fs::path repo = data / "comfy" / "ComfyUI";
  write_file(repo / "main.py", "");
  write_file(repo / ".venv" / "bin" / "python", "");
  for (WorkspaceStep step : {WorkspaceStep::Core, WorkspaceStep::TorchPin, WorkspaceStep::CorePatch}) {
    if (!record_workspace_step(data / "comfy", step)) return 1;
  }
  for (const auto& pack : NODE_PACKS) {
    write_file(repo / "custom_nodes" / pack.folder_name / PACK_MARKER, "{\"commit\": \"" + pack.commit + "\"}");
  }
  for (const auto& asset : MODEL_ASSETS) write_file(asset.destination(repo), "weights");
  if (!write_runtime_device(data, Device::Cpu)) return 1;

  AppConfig config = AppConfig::for_data_dir(data);
  // A copy from before the calls, compared at the end to show whether ensure_runtime changed the
  // configuration.
  const AppConfig before = config;
  size_t reports = 0;
  auto on_progress = [&](const BootstrapProgress&) { ++reports; };

  const int runs = 2000;
  bool all_ok = true;
  // The call stands left of `&&` so that it still runs after an earlier failure; the other way
  // round, the remaining runs would time nothing.
  double runtime_us = median_us(runs, [&] { all_ok = ensure_runtime(config, on_progress).ok() && all_ok; });
  const size_t started = lines(counter);

  const int spawn_runs = 200;
  double spawn_us = median_us(spawn_runs, [&] { (void)run_inherit(Command("/bin/true")); });

  std::printf("ensure_runtime on a complete runtime (%d calls)\n", runs);
  std::printf("  median time per call:        %.1f us (target <= 5000 us)\n", runtime_us);
  std::printf("  child processes started:     %zu (target 0)\n", started);
  std::printf("  reports per call:            %.2f (expected 1)\n", static_cast<double>(reports) / runs);
  std::printf("  all calls succeeded:         %s; configuration unchanged: %s\n", all_ok ? "yes" : "no",
              config == before ? "yes" : "no");
  std::printf("baseline: starting one child process (/bin/true, %d runs)\n", spawn_runs);
  std::printf("  median time per start:       %.1f us (%.0fx the whole check)\n", spawn_us,
              runtime_us > 0 ? spawn_us / runtime_us : 0.0);

  std::error_code ec;
  fs::remove_all(root, ec);
  // The reports per call and the ratio to the baseline are only printed; they do not affect the
  // exit status.
  const bool met = all_ok && started == 0 && runtime_us <= 5000 && config == before;
  std::printf("targets %s\n", met ? "met" : "NOT met");
  return met ? 0 : 1;
}
