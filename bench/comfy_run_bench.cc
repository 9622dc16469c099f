// What following a prompt over ComfyUI's websocket costs, against the
// floor of its HTTP API:
//
//   build/bench/comfy_run_bench [runs]
//
// One tiny prompt (an empty image, saved) after another through one
// PromptRunner, as a job's prompts go on one server, each one's outputs
// then read from /history (the way a job would go without comfy-cli),
// against the same prompts by bare HTTP: POST /prompt, then GET /history
// asked again at once until the prompt's record is there, its outputs read.
// Interleaved, medians of the runs (target: at most 1.2x the floor). The
// first prompt's run, which opens the websocket, is printed apart.
// Against the ComfyUI server double always, and against a real ComfyUI
// (CPU, core nodes) when MOVELTA_REALRT_DIR names a runtime assembled by
// ../shared/realrt/assemble.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/core/json_reader.h"
#include "backend/runtime/comfy_run.h"
#include "backend/runtime/comfy_server.h"
#include "backend/runtime/http.h"
#include "bench/timing.h"
#include "tests/support/server_process.h"
#include "tests/support/test_support.h"
#include "tests/support/realrt_dir.h"

using namespace movelta;
using namespace movelta::bench;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "comfy_run_bench: %s\n", why.c_str());
  std::exit(1);
}

// A prompt of its own each time: the real server would take a repeated one
// from its cache.
Json tiny_prompt(int run) {
  return {{"1", {{"class_type", "EmptyImage"},
                 {"inputs", {{"width", 8}, {"height", 8}, {"batch_size", 1}, {"color", run % 0xFFFFFF}}}}},
          {"2", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"1", 0}}, {"filename_prefix", "bench"}}}}}};
}

// The prompt through this client: its run, then its files.
void through_client(PromptRunner& runner, const Json& prompt) {
  auto run = runner.run(prompt, [](Json) {});
  if (!run) die("run: " + run.error().to_string());
  if (run->status != "completed") die("run: status " + run->status);
  auto files = runner.server().prompt_outputs(*run->prompt_id);
  if (!files) die("prompt_outputs: " + files.error().to_string());
}

// The floor: the same by bare HTTP, /history polled without a pause.
void by_polling(const ComfyServer& server, const Json& prompt) {
  const std::string& url = server.address.url;
  auto queued = http_post_json(url + "/prompt", Json{{"prompt", prompt}}.dump(), server.timeout);
  if (!queued || queued->status != 200) die("POST /prompt failed");
  const std::string id = parse_json(queued->body).value()["prompt_id"].get<std::string>();
  for (;;) {
    auto history = http_get(url + "/history/" + id, server.timeout);
    if (!history || history->status != 200) die("GET /history failed");
    auto record = parse_json(history->body);
    if (record && record->is_object() && record->contains(id)) {
      if (!read_prompt_outputs(*record, id)) die("no outputs in /history");
      return;
    }
  }
}

void measure(const char* against, const ComfyServer& server, int runs) {
  constexpr int kWarmUp = 3;
  // Each on a websocket of its own, as the first prompt of a job.
  std::vector<double> first;
  for (int r = 0; r < runs; ++r) {
    PromptRunner runner(server);
    const auto t = Clock::now();
    through_client(runner, tiny_prompt(1'000'000 + r));
    first.push_back(ms_since(t));
  }
  PromptRunner runner(server);
  std::vector<double> client, floor;
  for (int r = 0; r < kWarmUp + runs; ++r) {
    auto t = Clock::now();
    through_client(runner, tiny_prompt(2 * r));
    const double client_ms = ms_since(t);
    t = Clock::now();
    by_polling(server, tiny_prompt(2 * r + 1));
    const double floor_ms = ms_since(t);
    if (r < kWarmUp) continue;
    client.push_back(client_ms);
    floor.push_back(floor_ms);
  }
  const double client_ms = median(client), floor_ms = median(floor);
  std::printf("against %s, medians of %d runs:\n", against, runs);
  std::printf("  a prompt through PromptRunner, then /history: %8.2f ms\n", client_ms);
  std::printf("  floor, POST /prompt then /history polled:     %8.2f ms  (ratio %.2f, %+.2f ms a prompt, target <= 1.2)\n",
              floor_ms, client_ms / floor_ms, client_ms - floor_ms);
  std::printf("  a first prompt, its websocket opened:         %8.2f ms  (ratio %.2f)\n", median(first),
              median(first) / floor_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  std::printf("comfy_run_bench: one tiny prompt (EmptyImage -> SaveImage)\n");
  {
    testing::FakeTools fakes;
    const std::uint16_t port = testing::free_port();
    testing::ServerProcess server;
    if (auto failed = server.start(testing::comfyui_double_command(port), fakes.dir() / "server.log", port,
                                   "/system_stats");
        !failed.empty()) {
      die(failed);
    }
    measure("the ComfyUI server double", ComfyServer(parse_comfy_server_url(server.url).value()), runs);
  }
  const auto realrt = testing::realrt_dir();
  if (!realrt) {
    std::printf("against a real ComfyUI: skipped (MOVELTA_REALRT_DIR is not set)\n");
    return 0;
  }
  testing::TempDir dir;
  fs::create_directories(dir / "base" / "custom_nodes");
  const std::uint16_t port = testing::free_port();
  testing::ServerProcess server;
  if (auto failed = server.start(testing::comfyui_command(*realrt / "ComfyUI", dir / "base", port),
                                 dir / "comfyui.log", port, "/system_stats");
      !failed.empty()) {
    die(failed);
  }
  measure("a real ComfyUI 0.3.64 (CPU)", ComfyServer(parse_comfy_server_url(server.url).value()), runs);
  return 0;
}
