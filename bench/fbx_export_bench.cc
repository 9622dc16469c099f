// The FBX export of a body (write_fbx: Blender converting the GLB): wall
// time (median of the runs) and Blender's peak memory. The baseline, measured
// in the same run, is Blender started with the same flags on an empty script:
// what starting Blender alone costs.
//
//   build/bench/fbx_export_bench [model.glb] [runs]
//
// The model is the test body walk.glb (6,846 vertices, 24 joints, 300
// frames at 30 fps) unless one is given. Each measurement runs in a forked
// process, so that wait4 reports the peak resident size of that one
// measurement's Blender (the largest of the process and what it waited for).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "backend/export/fbx.h"
#include "backend/core/files.h"
#include "backend/core/process.h"

namespace {

using namespace movelta;
using bench::Clock;
using bench::median;
using bench::ms_since;

struct Sample {
  double seconds = 0;
  double peak_mib = 0;
};

// Runs `work` in a forked process; its wall time and the peak resident size
// of that process and its children. Exits the bench when the work fails.
Sample measure(const char* what, const std::function<bool()>& work) {
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) std::exit(1);
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
  }
  Sample s{std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss / 1024.0};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
  return s;
}

std::vector<double> seconds(const std::vector<Sample>& xs) {
  std::vector<double> out;
  for (const auto& x : xs) out.push_back(x.seconds);
  return out;
}

std::vector<double> peaks(const std::vector<Sample>& xs) {
  std::vector<double> out;
  for (const auto& x : xs) out.push_back(x.peak_mib);
  return out;
}

void print_runs(const char* label, const std::vector<Sample>& xs) {
  std::printf("  %-9s runs [", label);
  for (size_t i = 0; i < xs.size(); ++i) std::printf("%s%.2f s / %.0f MiB", i ? ", " : "", xs[i].seconds, xs[i].peak_mib);
  std::printf("]\n");
}

}  // namespace

int main(int argc, char** argv) {
#ifdef MOVELTA_TEST_MODELS_DIR
  fs::path glb = argc > 1 ? fs::path(argv[1]) : fs::path(MOVELTA_TEST_MODELS_DIR) / "walk.glb";
#else
  if (argc < 2) {
    std::fprintf(stderr, "usage: fbx_export_bench model.glb [runs]\n");
    return 2;
  }
  fs::path glb = argv[1];
#endif
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::optional<fs::path> blender = find_blender();
  if (!blender) {
    std::fprintf(stderr, "%s\n", kFbxNeedsBlender);
    return 1;
  }
  char tmpl[] = "/tmp/movelta-fbx-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path empty_script = dir / "empty.py";
  if (!write_file_atomic(empty_script, "")) return 1;
  const fs::path fbx = dir / "body.fbx";

  std::vector<Sample> baseline, conversion;
  for (int r = 0; r < runs; ++r) {
    baseline.push_back(measure("Blender on an empty script", [&] {
      Command cmd(blender->string(), {"-b", "--factory-startup", "--python-exit-code", "1", "--python",
                                      empty_script.string(), "--"});
      auto out = run_capture(cmd);
      return out && out->status.success();
    }));
    conversion.push_back(measure("the conversion", [&] {
      ExportCancel cancel;
      Status st = write_fbx(glb, fbx, {}, cancel);
      if (!st) std::fprintf(stderr, "%s\n", st.error().to_string().c_str());
      return st.ok();
    }));
  }
  std::error_code ec;
  const double fbx_kib = fs::file_size(fbx, ec) / 1024.0;

  const double t = median(seconds(conversion)), t0 = median(seconds(baseline));
  const double m = median(peaks(conversion)), m0 = median(peaks(baseline));
  std::printf("fbx_export  %s -> %.0f KiB FBX  %.2f s  peak %.0f MiB   baseline (Blender on an empty script) "
              "%.2f s  peak %.0f MiB   the conversion itself %.2f s, %.0f MiB\n",
              glb.filename().c_str(), fbx_kib, t, m, t0, m0, t - t0, m - m0);
  print_runs("export", conversion);
  print_runs("baseline", baseline);
  fs::remove_all(dir, ec);
  return 0;
}
