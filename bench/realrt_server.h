// A real ComfyUI for the benchmarks, as the real-runtime tests start one.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/process.h"
#include "tests/support/server_process.h"
#include "tests/support/test_support.h"

namespace movelta::bench {

// A ComfyUI from the runtime assembled in `realrt`, with folders of its own
// under `base`, the stand-in node packs installed (the test clips written
// into `clips` unless they are there) and their predicting node sleeping
// `node_seconds`. `die` is told what went wrong, and must not return.
inline std::unique_ptr<testing::ServerProcess> start_standin_server(const fs::path& realrt, const fs::path& base,
                                                                    const fs::path& clips, double node_seconds,
                                                                    void (*die)(const std::string&)) {
  const fs::path repo = realrt / "ComfyUI";
  fs::create_directories(base / "custom_nodes");
  std::ofstream(base / "main.py");  // make_fixtures.py knows a ComfyUI tree by it
  std::vector<std::string> args = {(fs::path(MOVELTA_SOURCE_DIR) / "tests" / "realrt" / "make_fixtures.py").string(),
                                   base.string(), "--install-nodes"};
  if (!fs::exists(clips)) args.insert(args.end(), {"--videos", clips.string()});
  auto made = run_capture(Command((repo / ".venv" / "bin" / "python").string(), args));
  if (!made || !made->status.success()) die("make_fixtures.py failed: " + (made ? made->err : made.error().to_string()));
  std::ofstream(base / "standin-control.json") << nlohmann::json{{"SAM3DBody_Predict", {{"sleep", node_seconds}}}};
  auto server = std::make_unique<testing::ServerProcess>();
  const std::uint16_t port = testing::free_port();
  const std::string failed =
      server->start(testing::comfyui_command(repo, base, port), base.string() + ".log", port, "/system_stats");
  if (!failed.empty()) die(failed);
  return server;
}

}  // namespace movelta::bench
