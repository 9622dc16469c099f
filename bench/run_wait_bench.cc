// Throughput of run-and-wait: events per second through a real comfy-cli
// double printing 200,000 progress lines as fast as it can, against the
// baseline of handling the very same lines in memory (UTF-8 check, parse,
// envelope test, callback) without a pipe or a second process.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/runtime/comfycli.h"
#include "backend/core/types.h"

using namespace movelta;
using Clock = std::chrono::steady_clock;

namespace {

// Used both to configure the double and to check each piped round, so the two cannot drift apart.
constexpr long kEvents = 200000;
constexpr int kRounds = 3;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main() {
#ifndef MOVELTA_FAKES_BIN_DIR
  std::puts("run_wait_bench: built without the test doubles (configure with MOVELTA_BUILD_TESTS=ON)");
  return 1;
#else
  std::string tmpl = (fs::temp_directory_path() / "movelta-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl holds the real
  // folder name only after this call.
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path dir = tmpl;
  ::setenv("MOVELTA_FAKE_DIR", dir.c_str(), 1);
  // Has to be written before the double is first started below, since it tells the double how many
  // progress lines to print.
  std::ofstream(dir / "comfy.json") << R"({"run": {"events": [], "generate_progress": )" << kEvents << "}}";
  fs::path workflow = dir / "workflow.json";
  std::ofstream(workflow) << "{}";

  ComfyCli cli;
  cli.cli_path = fs::path(MOVELTA_FAKES_BIN_DIR) / "comfy";
  cli.workspace = dir / "comfy";

  // The exact bytes the double prints, for the in-memory baseline.
  Command cmd = cli.command_with_json({"run"}, true);
  cmd.arg("--workflow").arg(workflow.string()).arg("--wait").arg("--timeout").arg("600");
  auto printed = run_capture(cmd);
  if (!printed) {
    std::fprintf(stderr, "cannot run the double: %s\n", printed.error().to_string().c_str());
    return 1;
  }
  std::vector<std::string> lines;
  // Splits without the newlines. A last line lacking one still counts, and a trailing newline adds
  // no empty line: "a\nb" gives "a" (pos becomes 2), then "b" with nl = 3, and pos = 4 ends the
  // loop.
  for (std::size_t pos = 0; pos < printed->out.size();) {
    std::size_t nl = printed->out.find('\n', pos);
    if (nl == std::string::npos) nl = printed->out.size();
    lines.push_back(printed->out.substr(pos, nl - pos));
    pos = nl + 1;
  }

  // Larger than any real round, so the first round always replaces it.
  double best_pipe = 1e9, best_memory = 1e9;
  long piped_events = 0, memory_events = 0;
  for (int round = 0; round < kRounds; ++round) {
    long events = 0;
    auto t0 = Clock::now();
    auto result = cli.run_wait(workflow, 600, [&events](Json) { ++events; });
    auto t1 = Clock::now();
    // A round that lost or gained events would give a meaningless rate, so the bench stops instead
    // of reporting it.
    if (!result || events != kEvents) {
      std::fprintf(stderr, "run_wait failed: %s (%ld events)\n",
                   result ? "wrong event count" : result.error().to_string().c_str(), events);
      return 1;
    }
    best_pipe = std::min(best_pipe, seconds(t0, t1));
    piped_events = events;

    events = 0;
    std::optional<RunResult> final_result;
    // Counting through a callback object, not a bare increment, makes the baseline pay for the
    // call too.
    RunEventCallback on_event = [&events](Json) { ++events; };
    t0 = Clock::now();
    for (const auto& line : lines) {
      if (!is_valid_utf8(line)) break;
      RunLine read = read_run_line(line);
      if (read.kind == RunLine::Kind::Event) on_event(std::move(read.event));
      else if (read.kind == RunLine::Kind::Result) final_result = std::move(read.result);
    }
    t1 = Clock::now();
    best_memory = std::min(best_memory, seconds(t0, t1));
    memory_events = events;
  }

  // Rates come from the fastest round. With 200,000 events each way, 0.50 s piped is 400,000
  // events/s and 0.30 s in memory about 666,667, a ratio of 60%, which meets the target.
  double pipe_rate = piped_events / best_pipe;
  double memory_rate = memory_events / best_memory;
  std::printf("run_wait_bench: %ld event lines, best of %d rounds\n", kEvents, kRounds);
  std::printf("  run_wait through comfy-cli double : %10.0f events/s (%.3f s)\n", pipe_rate, best_pipe);
  std::printf("  baseline, same lines in memory    : %10.0f events/s (%.3f s)\n", memory_rate, best_memory);
  std::printf("  ratio %.0f%% (target: at least 50%%) -> %s\n", 100.0 * pipe_rate / memory_rate,
              pipe_rate >= 0.5 * memory_rate ? "met" : "NOT met");
  std::error_code ec;
  fs::remove_all(dir, ec);
  // A missed target shows only in the printed verdict; the exit status is 0 once all rounds have
  // run.
  return 0;
#endif
}
