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

int main(int argc, char** argv) {
  fake::Json call = fake::begin_call("uv", argc, argv);
  if (call.contains("args") && call["args"].is_object()) {
    bool matched = false;
    for (int i = 1; i < argc && !matched; ++i) {
      if (call["args"].contains(argv[i])) {
        for (auto& [k, v] : call["args"][argv[i]].items()) call[k] = v;
        matched = true;
      }
    }
  }

  fake::run_common(call);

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
      fs::create_symlink(fs::path(fake::self_dir(argv[0])) / "comfy", launcher, ec);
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
