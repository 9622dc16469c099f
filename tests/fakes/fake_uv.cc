// Double of uv, for the comfy-cli tool install and the workspace's pip installs.
//
// "tool install ..." puts $UV_TOOL_BIN_DIR/comfy in place as a symbolic link to
// the comfy double beside this program (so the installed launcher runs);
// "pip install ..." succeeds without doing anything.
// Script keys (per call, see fake_common.h), optionally chosen by argument
// through "args": {"<exact argument>": {...}}, whose entry (the first whose
// argument occurs) overrides the call's keys:
//   "no_launcher": true: a tool install that succeeds but leaves no launcher
//   "exit", "signal", "delay_ms", "stderr": as in fake_common.h; with a
//   non-zero "exit" or a "signal" nothing is installed
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fake_common.h"

namespace fs = std::filesystem;

// The folder of this program (through any symbolic link it was run by).
static fs::path self_dir(const std::string& argv0) {
  std::error_code ec;
  if (argv0.find('/') != std::string::npos) return fs::canonical(argv0, ec).parent_path();
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    fs::path candidate = fs::path(p.substr(start, end - start)) / argv0;
    if (::access(candidate.c_str(), X_OK) == 0) return fs::canonical(candidate, ec).parent_path();
    start = end + 1;
  }
  return {};
}

int main(int argc, char** argv) {
  int index = fake::log_invocation("uv", argc, argv);
  fake::Json call = fake::script_for_call(fake::script("uv"), index);
  if (!call.is_object()) call = fake::Json::object();
  if (call.contains("args") && call["args"].is_object()) {
    bool matched = false;
    for (int i = 1; i < argc && !matched; ++i) {
      if (call["args"].contains(argv[i])) {
        for (auto& [k, v] : call["args"][argv[i]].items()) call[k] = v;
        matched = true;
      }
    }
  }

  fake::sleep_ms(call.value("delay_ms", 0L));
  if (call.contains("stderr")) {
    for (const auto& line : call["stderr"]) fake::write_all(2, line.get<std::string>() + "\n");
  }
  if (call.contains("signal") || call.value("exit", 0) != 0) fake::finish(call);

  std::string sub = argc > 2 ? std::string(argv[1]) + " " + argv[2] : "";
  if (sub == "tool install") {
    const char* bin = std::getenv("UV_TOOL_BIN_DIR");
    if (!bin || !*bin) {
      fake::write_all(2, "error: fake uv needs UV_TOOL_BIN_DIR\n");
      std::_Exit(2);
    }
    if (!call.value("no_launcher", false)) {
      std::error_code ec;
      fs::create_directories(bin, ec);
      fs::path launcher = fs::path(bin) / "comfy";
      fs::remove(launcher, ec);
      fs::create_symlink(self_dir(argv[0]) / "comfy", launcher, ec);
      if (ec) {
        fake::write_all(2, "error: " + launcher.string() + ": " + ec.message() + "\n");
        std::_Exit(2);
      }
    }
    fake::write_all(2, "Installed 1 executable: comfy\n");
  } else if (sub != "pip install") {
    fake::write_all(2, "error: unrecognized subcommand\n");
    fake::finish(call, 2);
  }
  fake::finish(call, 0);
}
