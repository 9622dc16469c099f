// Double of the workspace's Python (<repo>/.venv/bin/python), which runs the
// node packs' install.py scripts. The comfy-cli double's `install` links it
// into place. Script keys (per call, see fake_common.h), optionally chosen by
// the working directory's name through "dirs": {"<folder name>": {...}}:
//   "stdout": lines written to stdout
//   "exit", "signal", "delay_ms", "stderr": as in fake_common.h
#include <filesystem>
#include <string>

#include "fake_common.h"

int main(int argc, char** argv) {
  fake::Json call = fake::begin_call("python", argc, argv);
  std::error_code ec;
  const std::string here = std::filesystem::current_path(ec).filename().string();
  if (call.contains("dirs") && call["dirs"].contains(here)) {
    for (auto& [k, v] : call["dirs"][here].items()) call[k] = v;
  }
  if (call.contains("stdout")) {
    for (const auto& line : call["stdout"]) fake::write_all(1, line.get<std::string>() + "\n");
  }
  fake::run_common(call);
  fake::finish(call, 0);
}
